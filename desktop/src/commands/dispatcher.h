#pragma once
// The setup window's command dispatcher: one entry, `invoke_handler`, over a table of commands.
//
// Contract:
// - A name shorter than `min_command_name_length` or longer than `max_command_name_length` is not
//   a command and is compared with nothing. Otherwise it must equal a table name byte for byte.
//   Matching allocates nothing and reads no argument.
// - Not a command: `invoke_handler` returns false and leaves the call untouched, so the shell can
//   answer it (`app::answer_not_found`). A command: it returns true and has taken the call (the
//   caller's `Call` is moved from).
// - `Runs::at_once` commands read their arguments and run their body on the calling thread and
//   have answered before `invoke_handler` returns. Task commands are handed whole to a task on the
//   runtime before any of them runs (arguments included); the task answers.
// - Arguments are read in declared order; the first unreadable one answers the shell's
//   invalid-argument text (a JSON string) and the body does not run. A raw-bytes payload is
//   unreadable for every keyed argument; `app` and `window` come from the call, never from JSON.
// - Every taken call is answered exactly once: a body that throws answers
//   "command NAME panicked: WHAT"; blocking work that ends without a result (it threw, or the
//   runtime was shutting down) answers the command's own `when_lost` outcome; a success value
//   that cannot be written as JSON answers the writer's error text.
//
// Declaring a command (the body's parameters are the read values, in declared order):
//
//   command("desktop_status", Runs::task_blocking, read_status,
//           when_lost([](std::string error) {
//               return std::unexpected("the status could not be read: " + error);
//           }),
//           arg::app(), arg::optional_flag("memory"))
//
// Bodies by run mode:
// - `Runs::at_once`: a plain function, run on the delivering thread.
// - `Runs::task`: a coroutine returning `asio::awaitable<R>` (or a short plain function, run on a
//   task thread).
// - `Runs::task_blocking`: either a plain function plus `when_lost(...)`, run whole on the blocking
//   pool; or a coroutine that awaits its own blocking stages with `runtime::run_blocking(fn, args...)`
//   and handles their errors itself (mind the g++ 12 note in platform/runtime/runtime.h: no
//   capturing lambda written inside a co_await).
//
// A body's R is its answer: `void`/`std::monostate` (null), `bool`, a number, a text
// (`std::string`, written as a JSON string), `JsonText` (already-written JSON, passed through),
// `nlohmann::json`, a record with a `write_json` overload, `std::optional` (null when empty) or
// `std::vector` of those; or a
// `std::expected<S, F>` / `std::unexpected<F>` whose F is the failure in the command's encoding:
// a text for plain texts and back-end codes; a `Problem`, a record with `write_json`, `JsonText`
// or `nlohmann::json` for objects. A failure with a `failure_value` overload (a `Problem`, or a
// record that may hold one) is answered in that form: for a `Problem` its keys in ascending order
// and its texts made valid UTF-8, while a success value keeps its declared key order.
//
// Each subsystem exports its commands as a list beside their bodies (`engine::commands()`, ...);
// the shell assembles the program's table from those lists and installs it at start-up. Task
// commands run on the process-wide default runtime. The reasons of the built-in kinds read "invalid type: FOUND, expected WHAT" and name only the JSON
// type found, never the page's value.

#include "commands/problem.h"
#include "platform/app/call.h"
#include "platform/json/writer.h"
#include "platform/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zephlin::commands {

inline constexpr std::size_t min_command_name_length = 9;
inline constexpr std::size_t max_command_name_length = 28;

enum class RunMode { at_once, task, task_blocking };

template <RunMode M>
struct RunsTag {
    static constexpr RunMode mode = M;
};

// How a command runs, as written in a declaration: `Runs::at_once`, `Runs::task`, `Runs::task_blocking`.
struct Runs {
    static constexpr RunsTag<RunMode::at_once> at_once{};
    static constexpr RunsTag<RunMode::task> task{};
    static constexpr RunsTag<RunMode::task_blocking> task_blocking{};
};

// JSON that is already written (a record writer's output), answered unchanged.
struct JsonText {
    std::string text;
};

// One answer on the wire: success or failure, and its JSON text.
struct Answer {
    bool ok = false;
    std::string json_text;
};

Answer success_answer(std::string json_text);
Answer failure_answer(std::string json_text);
// A failure whose value is `text` as a JSON string.
Answer failure_text_answer(std::string_view text);

// ---- answer encoding -----------------------------------------------------------------------------

namespace detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_expected : std::false_type {};
template <class T, class E> struct is_expected<std::expected<T, E>> : std::true_type {};
template <class T> struct is_unexpected : std::false_type {};
template <class E> struct is_unexpected<std::unexpected<E>> : std::true_type {};
template <class T> struct is_awaitable : std::false_type {};
template <class T, class E> struct is_awaitable<asio::awaitable<T, E>> : std::true_type {};
template <class T> inline constexpr bool always_false = false;

template <class T>
concept HasWriteJson = requires(json::JsonWriter& writer, const T& value) { write_json(writer, value); };

}  // namespace detail

// The JSON text of one answer value. May throw (nlohmann's dump refuses invalid UTF-8); callers
// turn that into the writer's error text.
template <class T>
std::string encode_value(const T& value) {
    if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::nullptr_t>) {
        return "null";
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return nlohmann::json(value).dump();
    } else if constexpr (std::is_same_v<T, JsonText>) {
        return value.text;
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return value.dump();
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return app::json_string_text(std::string_view(value));
    } else if constexpr (detail::is_optional<T>::value) {
        return value ? encode_value(*value) : std::string("null");
    } else if constexpr (detail::is_vector<T>::value) {
        std::string out;
        json::JsonWriter writer(out);
        writer.begin_array();
        for (const auto& item : value) writer.raw(encode_value(item));
        writer.end_array();
        return out;
    } else if constexpr (detail::HasWriteJson<T>) {
        return json::to_json_text(value);
    } else {
        static_assert(detail::always_false<T>, "an answer must be null, bool, a number, text, JSON or a record");
    }
}

// The JSON text of one failure value: its `failure_value` form when it has one (a `Problem`),
// otherwise as `encode_value` writes it.
template <class F>
std::string encode_failure(const F& failure) {
    if constexpr (requires { failure_value(failure); }) {
        return nlohmann::json(failure_value(failure)).dump();
    } else {
        return encode_value(failure);
    }
}

// Turns a body's outcome into its answer. May throw like encode_value.
template <class R>
Answer to_answer(R&& outcome) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, Answer>) {
        return std::forward<R>(outcome);
    } else if constexpr (detail::is_expected<T>::value) {
        if (!outcome.has_value()) return failure_answer(encode_failure(outcome.error()));
        if constexpr (std::is_void_v<typename T::value_type>) {
            return success_answer("null");
        } else {
            return success_answer(encode_value(*outcome));
        }
    } else if constexpr (detail::is_unexpected<T>::value) {
        return failure_answer(encode_failure(outcome.error()));
    } else {
        return success_answer(encode_value(outcome));
    }
}

// ---- arguments -------------------------------------------------------------------------------------

// What an argument is read from: the call's payload and handles.
struct ArgSource {
    std::string_view command;
    const app::Call& call;
    const nlohmann::json* object;  // the payload when it is a JSON object, else nullptr
    bool bytes;                    // the payload is raw bytes
};

namespace detail {

// The key's value: nullptr when missing; an error reason for a bytes payload.
std::expected<const nlohmann::json*, std::string> look_up(const ArgSource& source, std::string_view key);
// "invalid type: FOUND, expected WHAT"
std::string invalid_type_reason(const nlohmann::json& found, std::string_view expected);

std::expected<std::string, std::string> read_text(const nlohmann::json& value);
std::expected<bool, std::string> read_flag(const nlohmann::json& value);
std::expected<double, std::string> read_number(const nlohmann::json& value);
std::expected<std::vector<std::string>, std::string> read_text_list(const nlohmann::json& value);

// A keyed argument that must be there and must not be null.
template <class T, class Read>
struct RequiredArg {
    using value_type = T;
    std::string key;
    Read read_value;
    bool null_allowed = false;

    std::expected<T, std::string> read(const ArgSource& source) const {
        auto found = look_up(source, key);
        if (!found) return std::unexpected(std::move(found.error()));
        if (*found == nullptr) return std::unexpected(app::missing_key_text(source.command, key));
        const nlohmann::json& value = **found;
        std::expected<T, std::string> result = read_value(value);
        // A reader that let null through does not make a required argument optional.
        if (result && value.is_null() && !null_allowed) {
            return std::unexpected(invalid_type_reason(value, "a value"));
        }
        return result;
    }
};

// A keyed argument that reads as absent when missing or null.
template <class T, class Read>
struct OptionalArg {
    using value_type = std::optional<T>;
    std::string key;
    Read read_value;

    std::expected<value_type, std::string> read(const ArgSource& source) const {
        auto found = look_up(source, key);
        if (!found) return std::unexpected(std::move(found.error()));
        if (*found == nullptr || (*found)->is_null()) return value_type{};
        std::expected<T, std::string> result = read_value(**found);
        if (!result) return std::unexpected(std::move(result.error()));
        return value_type(std::move(*result));
    }
};

struct AppArg {
    using value_type = app::AppHandle;
    static constexpr std::string_view key{};
    std::expected<value_type, std::string> read(const ArgSource& source) const { return source.call.app; }
};

struct WindowArg {
    using value_type = app::WindowHandle;
    static constexpr std::string_view key{};
    std::expected<value_type, std::string> read(const ArgSource& source) const { return source.call.window; }
};

template <class A>
concept ArgSpec = requires(const A& spec, const ArgSource& source) {
    typename A::value_type;
    { spec.read(source) } -> std::same_as<std::expected<typename A::value_type, std::string>>;
    { spec.key } -> std::convertible_to<std::string_view>;
};

struct Deduced {};

template <class Read>
using reader_value_t = typename std::invoke_result_t<const Read&, const nlohmann::json&>::value_type;
template <class T, class Read>
using record_type_t = std::conditional_t<std::is_same_v<T, Deduced>, reader_value_t<Read>, T>;

using TextReader = std::expected<std::string, std::string> (*)(const nlohmann::json&);
using FlagReader = std::expected<bool, std::string> (*)(const nlohmann::json&);
using NumberReader = std::expected<double, std::string> (*)(const nlohmann::json&);
using TextListReader = std::expected<std::vector<std::string>, std::string> (*)(const nlohmann::json&);

std::expected<nlohmann::json, std::string> read_any(const nlohmann::json& value);
using AnyReader = std::expected<nlohmann::json, std::string> (*)(const nlohmann::json&);

}  // namespace detail

// Argument kinds.
namespace arg {

inline detail::AppArg app() { return {}; }
inline detail::WindowArg window() { return {}; }
inline detail::RequiredArg<std::string, detail::TextReader> text(std::string key) {
    return {std::move(key), detail::read_text};
}
inline detail::OptionalArg<std::string, detail::TextReader> optional_text(std::string key) {
    return {std::move(key), detail::read_text};
}
inline detail::RequiredArg<bool, detail::FlagReader> flag(std::string key) {
    return {std::move(key), detail::read_flag};
}
inline detail::OptionalArg<bool, detail::FlagReader> optional_flag(std::string key) {
    return {std::move(key), detail::read_flag};
}
// Any JSON number, as a 64-bit float (600 reads as 600.0).
inline detail::RequiredArg<double, detail::NumberReader> number(std::string key) {
    return {std::move(key), detail::read_number};
}
inline detail::RequiredArg<std::vector<std::string>, detail::TextListReader> text_list(std::string key) {
    return {std::move(key), detail::read_text_list};
}
// Any JSON value taken unchanged; null is the value null, only a missing key is refused.
inline detail::RequiredArg<nlohmann::json, detail::AnyReader> any_value(std::string key) {
    return {std::move(key), detail::read_any, true};
}
// A record read by `reader`: std::expected<T, std::string>(const nlohmann::json& value).
// Missing or null is refused (null goes to the reader first, for its own wording).
template <class T = detail::Deduced, class Read>
detail::RequiredArg<detail::record_type_t<T, Read>, Read> record(std::string key, Read reader) {
    return {std::move(key), std::move(reader)};
}
// Missing or null reads as absent; anything else goes to `reader`.
template <class T = detail::Deduced, class Read>
detail::OptionalArg<detail::record_type_t<T, Read>, Read> optional_record(std::string key, Read reader) {
    return {std::move(key), std::move(reader)};
}

}  // namespace arg

// Reads `specs` from `call` in order; the error is the whole invalid-argument text of the first
// unreadable one.
template <detail::ArgSpec... A>
std::expected<std::tuple<typename A::value_type...>, std::string> read_arguments(std::string_view command,
                                                                                 const std::tuple<A...>& specs,
                                                                                 const app::Call& call) {
    const auto* object = std::get_if<nlohmann::json>(&call.payload);
    const ArgSource source{command, call, (object != nullptr && object->is_object()) ? object : nullptr,
                           std::holds_alternative<app::RawBytes>(call.payload)};
    std::tuple<std::optional<typename A::value_type>...> slots;
    std::string error;
    auto read_one = [&](const auto& spec, auto& slot) {
        auto value = spec.read(source);
        if (!value) {
            error = app::invalid_args_text(command, spec.key, value.error());
            return false;
        }
        slot.emplace(std::move(*value));
        return true;
    };
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (read_one(std::get<I>(specs), std::get<I>(slots)) && ...);
    }(std::index_sequence_for<A...>{});
    if (!ok) return std::unexpected(std::move(error));
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::tuple<typename A::value_type...>(std::move(*std::get<I>(slots))...);
    }(std::index_sequence_for<A...>{});
}

// ---- commands ------------------------------------------------------------------------------------

// What a task + blocking command answers when its blocking work ends without a result.
template <class F>
struct WhenLost {
    F answer;
};
template <class F>
WhenLost<F> when_lost(F answer) {
    return {std::move(answer)};
}

// One table entry, type-erased. Built by `command(...)`.
struct Command {
    std::string name;
    RunMode mode = RunMode::at_once;
    std::vector<std::string> keys;  // the keyed arguments, in declared order
    // at_once: reads, runs and encodes on the calling thread.
    std::function<Answer(const app::Call&)> run_now;
    // task modes: the same inside a task, awaiting blocking work on `runtime`.
    std::function<asio::awaitable<Answer>(const app::Call&, runtime::Runtime&)> run_task;
};

namespace detail {

std::string panicked_text(std::string_view command, std::exception_ptr error);
std::string writer_error_text(std::exception_ptr error);

template <class R>
Answer encode_outcome(R&& outcome) {
    try {
        return to_answer(std::forward<R>(outcome));
    } catch (...) {
        return failure_text_answer(writer_error_text(std::current_exception()));
    }
}

template <class Values, class Body>
using body_result_t = decltype(std::apply(std::declval<Body&>(), std::declval<Values&&>()));

template <class Body, class Values>
Answer run_plain(std::string_view command, Body& body, Values values) {
    using R = body_result_t<Values, Body>;
    if constexpr (std::is_void_v<R>) {
        try {
            std::apply(body, std::move(values));
        } catch (...) {
            return failure_text_answer(panicked_text(command, std::current_exception()));
        }
        return success_answer("null");
    } else {
        std::optional<R> outcome;
        try {
            outcome.emplace(std::apply(body, std::move(values)));
        } catch (...) {
            return failure_text_answer(panicked_text(command, std::current_exception()));
        }
        return encode_outcome(std::move(*outcome));
    }
}

template <class... A>
std::vector<std::string> keys_of(const A&... specs) {
    std::vector<std::string> keys;
    ((std::string_view(specs.key).empty() ? void() : void(keys.emplace_back(specs.key))), ...);
    return keys;
}

// The coroutines below take everything by value: a task may outlive the table entry.

template <class Body, class... A>
asio::awaitable<Answer> run_coroutine_body(std::string command, Body body, std::tuple<A...> specs,
                                           const app::Call& call) {
    auto values = read_arguments(command, specs, call);
    if (!values) co_return failure_text_answer(values.error());
    using Awaited = body_result_t<std::tuple<typename A::value_type...>, Body>;
    using R = typename Awaited::value_type;
    if constexpr (std::is_void_v<R>) {
        try {
            co_await std::apply(body, std::move(*values));
        } catch (...) {
            co_return failure_text_answer(panicked_text(command, std::current_exception()));
        }
        co_return success_answer("null");
    } else {
        std::optional<R> outcome;
        try {
            outcome.emplace(co_await std::apply(body, std::move(*values)));
        } catch (...) {
            co_return failure_text_answer(panicked_text(command, std::current_exception()));
        }
        co_return encode_outcome(std::move(*outcome));
    }
}

template <class Body, class... A>
asio::awaitable<Answer> run_plain_in_task(std::string command, Body body, std::tuple<A...> specs,
                                          const app::Call& call) {
    auto values = read_arguments(command, specs, call);
    if (!values) co_return failure_text_answer(values.error());
    co_return run_plain(command, body, std::move(*values));
}

template <class Body, class Lost, class... A>
asio::awaitable<Answer> run_on_pool(std::string command, Body body, Lost lost, std::tuple<A...> specs,
                                    const app::Call& call, runtime::Runtime& rt) {
    auto values = read_arguments(command, specs, call);
    if (!values) co_return failure_text_answer(values.error());
    // The body's exceptions are left to the pool, which reports them as the work's error: the
    // command then answers its own lost outcome.
    // A named local, never a lambda written inside the co_await (see the g++ 12 note in
    // platform/runtime/runtime.h).
    auto work = [body = std::move(body), args = std::move(*values)]() mutable {
        return std::apply(body, std::move(args));
    };
    auto outcome = co_await rt.run_blocking(std::move(work));
    if (!outcome) {
        try {
            co_return encode_outcome(lost(std::move(outcome.error())));
        } catch (...) {
            co_return failure_text_answer(panicked_text(command, std::current_exception()));
        }
    }
    if constexpr (std::is_void_v<typename decltype(outcome)::value_type>) {
        co_return success_answer("null");
    } else {
        co_return encode_outcome(std::move(*outcome));
    }
}

}  // namespace detail

// A command whose blocking body (a plain function) runs whole on the blocking pool.
template <class Body, class Lost, detail::ArgSpec... A>
Command command(std::string name, RunsTag<RunMode::task_blocking>, Body body, WhenLost<Lost> lost, A... args) {
    using Values = std::tuple<typename A::value_type...>;
    static_assert(std::is_invocable_v<Body&, typename A::value_type...>, "the body must take the declared arguments");
    static_assert(!detail::is_awaitable<detail::body_result_t<Values, Body>>::value,
                  "a coroutine body awaits its own blocking work: declare it without when_lost");
    static_assert(std::is_invocable_v<Lost&, std::string>, "when_lost takes the work's error text");
    Command c;
    c.name = name;
    c.mode = RunMode::task_blocking;
    c.keys = detail::keys_of(args...);
    c.run_task = [name, body = std::move(body), lost = std::move(lost.answer),
                  specs = std::tuple<A...>(std::move(args)...)](const app::Call& call, runtime::Runtime& rt) {
        return detail::run_on_pool(name, body, lost, specs, call, rt);
    };
    return c;
}

template <RunMode M, class Body, detail::ArgSpec... A>
Command command(std::string name, RunsTag<M>, Body body, A... args) {
    using Values = std::tuple<typename A::value_type...>;
    static_assert(std::is_invocable_v<Body&, typename A::value_type...>, "the body must take the declared arguments");
    constexpr bool coroutine = detail::is_awaitable<detail::body_result_t<Values, Body>>::value;
    Command c;
    c.name = name;
    c.mode = M;
    c.keys = detail::keys_of(args...);
    auto specs = std::tuple<A...>(std::move(args)...);
    if constexpr (M == RunMode::at_once) {
        static_assert(!coroutine, "an at-once body runs on the delivering thread: it cannot be a coroutine");
        c.run_now = [name, body = std::move(body), specs = std::move(specs)](const app::Call& call) mutable {
            auto values = read_arguments(name, specs, call);
            if (!values) return failure_text_answer(values.error());
            return detail::run_plain(name, body, std::move(*values));
        };
    } else if constexpr (coroutine) {
        c.run_task = [name, body = std::move(body), specs = std::move(specs)](const app::Call& call,
                                                                              runtime::Runtime&) {
            return detail::run_coroutine_body(name, body, specs, call);
        };
    } else {
        static_assert(M == RunMode::task,
                      "a plain blocking body needs when_lost(...) for work that ends without a result");
        c.run_task = [name, body = std::move(body), specs = std::move(specs)](const app::Call& call,
                                                                              runtime::Runtime&) {
            return detail::run_plain_in_task(name, body, specs, call);
        };
    }
    return c;
}

// ---- the table -----------------------------------------------------------------------------------

class CommandTable {
public:
    CommandTable() = default;

    // Refuses names outside the length bounds and repeated names. Tasks run on `runtime`, or on
    // the default runtime when it is null.
    static std::expected<CommandTable, std::string> make(std::vector<Command> commands,
                                                         runtime::Runtime* runtime = nullptr);
    // No checks at all, so a test can hold names the bounds would refuse and show they are never
    // matched.
    static CommandTable unchecked_for_testing(std::vector<Command> commands, runtime::Runtime* runtime = nullptr);

    const Command* find(std::string_view name) const noexcept;
    // See invoke_handler.
    bool invoke(app::Call& call) const;
    std::size_t size() const noexcept { return size_; }

private:
    const std::shared_ptr<const Command>* find_entry(std::string_view name) const noexcept;

    // Indexed by name length: a name is only ever compared with names of its own length.
    std::vector<std::vector<std::shared_ptr<const Command>>> by_length_;
    std::size_t size_ = 0;
    runtime::Runtime* runtime_ = nullptr;
};

// Takes the call for one command found by other means (a plug-in's own names, which the table's
// length bounds do not cover) and runs it exactly as `CommandTable::invoke` would; the call is
// moved from. Tasks run on `runtime`, or on the default runtime when it is null.
void run_command(const std::shared_ptr<const Command>& command, app::Call& call, runtime::Runtime* runtime = nullptr);

// Makes invoke_handler answer from `table` (nullptr: none). The shell installs the program's table
// at start-up; the table must outlive its use.
void install_command_table(const CommandTable* table);

// The single entry for setup-window calls, over the installed table. True: the call was taken and
// is (or will be) answered. False: not a command (or no table installed); the call is left as it
// was for the shell's not-found answer.
bool invoke_handler(app::Call& call);

// Makes invoke_handler use `table` instead of the installed one (nullptr: the installed one again).
// The table must outlive its use.
void use_command_table_for_testing(const CommandTable* table);

// Answers `answer` on `channel`.
void deliver(app::AnswerChannel& channel, Answer answer);

}  // namespace zephlin::commands
