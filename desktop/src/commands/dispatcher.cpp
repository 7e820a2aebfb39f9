/*
 * Finds the command a call names, runs it and sends its answer. invoke_handler picks a table from
 * two atomic pointers, the table looks the name up among names of the same length, and run_command
 * takes the call. An at-once command is answered on the calling thread; the other modes move the
 * call into run_command_task on a runtime, and both routes end in deliver. The readers in detail
 * turn JSON arguments into C++ values or a reason for refusing them. Tables are held by plain
 * pointer, so whoever installs one must keep it alive.
 */
#include "commands/dispatcher.h"

#include <fmt/core.h>

#include <atomic>
#include <unordered_set>

namespace zephlin::commands {

// Expects text that is already JSON, as failure_answer does; a plain message has to go through
// failure_text_answer.
Answer success_answer(std::string json_text) { return {true, std::move(json_text)}; }
Answer failure_answer(std::string json_text) { return {false, std::move(json_text)}; }
Answer failure_text_answer(std::string_view text) { return {false, app::json_string_text(text)}; }

void deliver(app::AnswerChannel& channel, Answer answer) {
    if (answer.ok) {
        channel.succeed(std::move(answer.json_text));
    } else {
        channel.fail(std::move(answer.json_text));
    }
}

namespace detail {

namespace {

// One line, naming only the JSON type: values from a page are not echoed into texts.
std::string_view json_type_name(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "floating point number";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::binary: return "binary";
    // Leaves the switch for the return below it. With no default label, a compiler can warn when a
    // type is not handled.
    case nlohmann::json::value_t::discarded: break;
    }
    return "nothing";
}

// Rethrowing is how the exception behind the pointer is reached, so the pointer must not be null.
// Anything not derived from std::exception gives an empty text, which the callers replace with
// their own wording.
std::string what_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

}  // namespace

std::expected<const nlohmann::json*, std::string> look_up(const ArgSource& source, std::string_view key) {
    // Tested before the object, which is null for raw bytes too: otherwise an optional argument
    // would read as absent instead of being refused.
    if (source.bytes) return std::unexpected(app::bytes_payload_text(source.command, key));
    // A payload such as an array has no keys, so each key counts as missing.
    if (source.object == nullptr) return nullptr;
    const auto it = source.object->find(key);
    if (it == source.object->end()) return nullptr;
    // Points into the call's payload and is valid only as long as that is. A key holding JSON null
    // is found, unlike a missing key.
    return &*it;
}

std::string invalid_type_reason(const nlohmann::json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json_type_name(found), expected);
}

std::expected<std::string, std::string> read_text(const nlohmann::json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type_reason(value, "a string"));
    return value.get<std::string>();
}

std::expected<bool, std::string> read_flag(const nlohmann::json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type_reason(value, "a boolean"));
    return value.get<bool>();
}

// Integers are accepted too, but beyond 2^53 a double cannot hold each one exactly.
std::expected<double, std::string> read_number(const nlohmann::json& value) {
    if (!value.is_number()) return std::unexpected(invalid_type_reason(value, "a number"));
    return value.get<double>();
}

std::expected<std::vector<std::string>, std::string> read_text_list(const nlohmann::json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type_reason(value, "an array of strings"));
    std::vector<std::string> items;
    items.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto& item = value[i];
        // One wrong item refuses the whole list: ["a", 3] gives "invalid type: integer at index 1,
        // expected a string".
        if (!item.is_string()) {
            return std::unexpected(
                fmt::format("invalid type: {} at index {}, expected a string", json_type_name(item), i));
        }
        items.push_back(item.get<std::string>());
    }
    return items;
}

// Lets null through; RequiredArg then refuses it unless null_allowed is set, as arg::any_value
// does.
std::expected<nlohmann::json, std::string> read_any(const nlohmann::json& value) { return value; }

std::string panicked_text(std::string_view command, std::exception_ptr error) {
    const std::string what = what_of(error);
    if (what.empty()) return fmt::format("command {} panicked", command);
    return fmt::format("command {} panicked: {}", command, what);
}

std::string writer_error_text(std::exception_ptr error) {
    const std::string what = what_of(error);
    return what.empty() ? std::string("the answer could not be written as JSON") : what;
}

}  // namespace detail

namespace {

// Owns the call for as long as the task runs, and answers it whatever happens inside.
asio::awaitable<void> run_command_task(std::shared_ptr<const Command> command, app::Call call,
                                       runtime::Runtime* rt) {
    Answer answer;
    try {
        // run_task gets the call by reference, which holds because this coroutine's frame owns it
        // until the answer is delivered. The shared pointer likewise keeps the command alive if
        // the table goes first.
        answer = co_await command->run_task(call, *rt);
    } catch (...) {
        // Catches what the body wrappers let through, such as an exception thrown while arguments
        // are read.
        answer = failure_text_answer(detail::panicked_text(command->name, std::current_exception()));
    }
    deliver(call.answer, std::move(answer));
}

}  // namespace

std::expected<CommandTable, std::string> CommandTable::make(std::vector<Command> commands,
                                                            runtime::Runtime* runtime) {
    std::unordered_set<std::string> seen;
    for (const auto& c : commands) {
        // find_entry turns away names outside these bounds, so such a command could not be
        // reached.
        if (c.name.size() < min_command_name_length || c.name.size() > max_command_name_length) {
            return std::unexpected(fmt::format("command name {} is not {} to {} characters long", c.name,
                                               min_command_name_length, max_command_name_length));
        }
        // Lookup stops at the first match, so a second command of the same name would never run.
        if (!seen.insert(c.name).second) return std::unexpected(fmt::format("command {} is declared twice", c.name));
        // Calling an empty std::function throws, so the body that the mode will use must be there.
        if (c.mode == RunMode::at_once ? !c.run_now : !c.run_task) {
            return std::unexpected(fmt::format("command {} has no body for its run mode", c.name));
        }
    }
    return unchecked_for_testing(std::move(commands), runtime);
}

CommandTable CommandTable::unchecked_for_testing(std::vector<Command> commands, runtime::Runtime* runtime) {
    CommandTable table;
    table.runtime_ = runtime;
    for (auto& c : commands) {
        // Read before the move below, which may empty the name.
        const std::size_t length = c.name.size();
        // Makes the length itself a valid index: a 12-character name needs 13 buckets, and unused
        // lengths stay empty.
        if (table.by_length_.size() <= length) table.by_length_.resize(length + 1);
        table.by_length_[length].push_back(std::make_shared<const Command>(std::move(c)));
        ++table.size_;
    }
    return table;
}

const std::shared_ptr<const Command>* CommandTable::find_entry(std::string_view name) const noexcept {
    const std::size_t length = name.size();
    if (length < min_command_name_length || length > max_command_name_length) return nullptr;
    // Guards the index below when the name is longer than any in the table, or the table is empty.
    if (length >= by_length_.size()) return nullptr;
    for (const auto& entry : by_length_[length]) {
        if (std::string_view(entry->name) == name) return &entry;
    }
    return nullptr;
}

const Command* CommandTable::find(std::string_view name) const noexcept {
    const auto* entry = find_entry(name);
    return entry != nullptr ? entry->get() : nullptr;
}

bool CommandTable::invoke(app::Call& call) const {
    const auto* entry = find_entry(call.name);
    // Returns before the call is touched, so the caller can still answer it.
    if (entry == nullptr) return false;
    run_command(*entry, call, runtime_);
    return true;
}

void run_command(const std::shared_ptr<const Command>& command, app::Call& call, runtime::Runtime* runtime) {
    if (command->mode == RunMode::at_once) {
        // Takes the call from the caller before the body runs; it is released on return, after the
        // answer is delivered.
        app::Call taken = std::move(call);
        Answer answer;
        try {
            answer = command->run_now(taken);
        } catch (...) {
            answer = failure_text_answer(detail::panicked_text(command->name, std::current_exception()));
        }
        deliver(taken.answer, std::move(answer));
        return;
    }
    runtime::Runtime* rt = runtime != nullptr ? runtime : &runtime::default_runtime();
    // Creating the task runs none of it; a runtime that is shutting down destroys it unrun, and
    // the call's channel then answers that the command ended without an answer.
    rt->spawn_task(run_command_task(command, std::move(call), rt));
}

namespace {
// Atomic, so a thread that loads the pointer also sees the table contents written before it was
// stored.
std::atomic<const CommandTable*> installed_table{nullptr};
std::atomic<const CommandTable*> table_for_testing{nullptr};
}  // namespace

void install_command_table(const CommandTable* table) { installed_table.store(table); }

bool invoke_handler(app::Call& call) {
    const CommandTable* table = table_for_testing.load();
    // The testing table wins whenever it is set; the pointer is loaded once, so a swap midway does
    // not affect this call.
    if (table == nullptr) table = installed_table.load();
    return table != nullptr && table->invoke(call);
}

void use_command_table_for_testing(const CommandTable* table) { table_for_testing.store(table); }

}  // namespace zephlin::commands
