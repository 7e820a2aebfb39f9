/*
 * Drives the command dispatcher through its public entry: a test builds a CommandTable from small
 * lambda commands, installs it with ScopedTable, hands an app::Call to invoke_handler and checks
 * the answer. Answers sits behind the call's channel and records the outcome with the thread that
 * delivered it. Commands marked at_once answer before invoke_handler returns, so a plain snapshot
 * is enough for them; task and task_blocking commands answer from the runtime later, so their
 * tests block until enough answers have arrived. A ScopedTable is declared after its table, and a
 * table after the runtime it uses, so that teardown runs in the opposite order.
 */
#include "commands/dispatcher.h"

#include "platform/text/utf8.h"
#include "testing/gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zephlin::commands {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kSafety = 30s;  // only stops a broken build from hanging; waits end on conditions

// One delivered answer. The thread is the one that ran the channel's callback, which lets a test
// tell an answer given inside invoke_handler from one given by the runtime.
struct Recorded {
    bool ok = false;
    std::string json_text;
    std::thread::id thread;
};

// Collects the answers of calls and lets a test wait for them.
class Answers {
public:
    // The callback keeps a bare pointer to this object, so an Answers must outlive the calls it
    // made channels for. One object may serve several calls, whose answers then share one list.
    app::AnswerChannel channel(std::string command = {}) {
        return app::AnswerChannel(
            [this](bool ok, std::string text) {
                std::lock_guard lock(mutex_);
                got_.push_back({ok, std::move(text), std::this_thread::get_id()});
                // Notifying with the lock still held means a waiter cannot return, and the test
                // cannot destroy this object, while notify_all is still using cv_.
                cv_.notify_all();
            },
            std::move(command));
    }
    // Returns everything received, which may be more than n, so callers check the exact size to
    // catch a surplus answer. On a timeout the failure is recorded but execution goes on with a
    // short list, so that size check must also come before any indexing.
    std::vector<Recorded> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(cv_.wait_for(lock, kSafety, [&] { return got_.size() >= n; })) << "answers missing";
        return got_;
    }
    // Snapshot without waiting. It proves both directions: that an at-once call has been answered
    // already, and that a refused or delayed call has not been.
    std::vector<Recorded> now() {
        std::lock_guard lock(mutex_);
        return got_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by mutex_ and kept in order of arrival, which for concurrent calls need not be the
    // order in which they were made.
    std::vector<Recorded> got_;
};

using zephlin::testing::Gate;

// Builds a call whose answer lands in the given Answers. No app or window handle is set here, so a
// test that needs one adds it afterwards.
app::Call make_call(std::string name, std::variant<Json, app::RawBytes> payload, Answers& answers) {
    app::Call call;
    // Has to copy, because name is moved into the channel two lines below.
    call.name = name;
    call.payload = std::move(payload);
    call.answer = answers.channel(std::move(name));
    return call;
}

// A test-only record and its reader, with the signature of the real record readers.
struct Point {
    std::int64_t x = 0;
};
void write_json(zephlin::json::JsonWriter& writer, const Point& p) {
    writer.begin_object();
    // Written as unsigned, so x is expected to be non-negative; the points encoded here hold 1 and
    // 2.
    writer.field("x", static_cast<std::uint64_t>(p.x));
    writer.end_object();
}
// The error text is not an answer by itself: it becomes the reason inside the "invalid args" text,
// so the tests compare it word for word.
std::expected<Point, std::string> read_point(const Json& value) {
    // Must come before the lookup. On a value that is not an object, find returns end(), so a null
    // would be reported as a missing field instead of a wrong type.
    if (!value.is_object()) return std::unexpected("invalid type: not an object, expected struct Point");
    const auto it = value.find("x");
    if (it == value.end()) return std::unexpected("missing field `x`");
    // A text such as "5" is refused here, and so is a float such as 5.0; nothing is converted.
    if (!it->is_number_integer()) return std::unexpected("invalid type for `x`, expected an integer");
    return Point{it->get<std::int64_t>()};
}

// Points invoke_handler at a table for one test.
class ScopedTable {
public:
    // Hands over the table's address, so the table must be a named object that outlives this one.
    // A temporary would bind here too, but would be gone once the declaration ends.
    explicit ScopedTable(const CommandTable& table) { use_command_table_for_testing(&table); }
    // Also runs when an ASSERT leaves a test early, so the next test does not inherit a pointer to
    // a destroyed local table.
    ~ScopedTable() { use_command_table_for_testing(nullptr); }
};

// Builds a table that is expected to be valid. The runtime may be null when the commands are all
// at_once, as several tests do.
CommandTable must_make(std::vector<Command> commands, runtime::Runtime* rt) {
    auto table = CommandTable::make(std::move(commands), rt);
    // The streamed error() is evaluated only when the check fails, which matters because it may
    // not be read while the result holds a value.
    EXPECT_TRUE(table.has_value()) << table.error();
    // After a failure the test goes on with an empty table and fails at its own checks instead of
    // reading a missing value.
    return table ? std::move(*table) : CommandTable();
}

TEST(Dispatcher, MatchesOnlyExactNamesWithinTheLengthBounds) {
    std::atomic<int> runs{0};
    auto body = [&] { ++runs; };
    // The accepted lengths are 9 to 28: "providers" has 9 letters and name28 sits on the upper
    // bound, while "provider" with 8 and name29 with 29 fall just outside.
    const std::string name28(28, 'a');
    const std::string name29(29, 'b');
    // Unchecked, so that names outside the bounds sit in the table: the bounds must refuse them
    // before any comparison could find them.
    const CommandTable table = CommandTable::unchecked_for_testing({
        command("providers", Runs::at_once, body),
        command("provider", Runs::at_once, body),
        command(name28, Runs::at_once, body),
        command(name29, Runs::at_once, body),
    });
    ScopedTable scoped(table);

    struct Case {
        std::string name;
        bool handled;
    };
    // Length alone does not decide: "Providers", "providerS" and the two spellings with a space
    // are within the bounds but differ from the table's name, so neither case folding nor trimming
    // may take place.
    const std::vector<Case> cases = {
        {"providers", true}, {name28, true},       {"Providers", false}, {"providers ", false},
        {" providers", false}, {"provider", false}, {name29, false},      {"", false},
        {"providerS", false},
    };
    for (const auto& c : cases) {
        Answers answers;
        app::Call call = make_call(c.name, Json::object(), answers);
        // The counter is shared by all the cases, so each one looks at the difference: one run if
        // handled, none if refused.
        const int before = runs.load();
        EXPECT_EQ(invoke_handler(call), c.handled) << '"' << c.name << '"';
        EXPECT_EQ(runs.load() - before, c.handled ? 1 : 0) << c.name;
        if (!c.handled) {
            // Left for the shell, unanswered; its not-found answer names the command.
            EXPECT_TRUE(answers.now().empty()) << c.name;
            // Answering through the same call shows that the refusal left its channel usable. This
            // has to follow the emptiness check, since it adds the answer itself.
            app::answer_not_found(call);
            const auto got = answers.wait_for(1);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_FALSE(got[0].ok);
            EXPECT_EQ(got[0].json_text, app::json_string_text("command " + c.name + " not found"));
        }
    }
}

TEST(Dispatcher, TableRefusesBadNamesAndRepeats) {
    auto body = [] {};
    // Lengths 8 and 29 are refused when the table is built, before any lookup. In the last check
    // both names have a valid length, so only the repeat can be the reason.
    EXPECT_FALSE(CommandTable::make({command("provider", Runs::at_once, body)}).has_value());
    EXPECT_FALSE(CommandTable::make({command(std::string(29, 'x'), Runs::at_once, body)}).has_value());
    EXPECT_FALSE(CommandTable::make({command("providers", Runs::at_once, body),
                                     command("providers", Runs::at_once, body)})
                     .has_value());
}

// Echoes every kind it read, so the table below can check each reading rule.
Command kinds_command(std::atomic<int>& runs) {
    // The readers after the body pair with its parameters by position, not by name:
    // arg::number("contentHeight") fills height. Adding or moving a parameter means doing the same
    // in the reader list. The app and window come from the call itself and use no payload key.
    return command(
        "kinds_at_once", Runs::at_once,
        [&runs](app::AppHandle app, app::WindowHandle window, std::string root, std::optional<std::string> eula,
                bool confirmed, std::optional<bool> memory, double height, std::vector<std::string> volumes,
                Json event, Point point, std::optional<Point> harness) {
            ++runs;
            Json out = {{"app", app != nullptr}, {"window", window != nullptr}, {"root", root},
                        {"confirmed", confirmed},   {"height", height},          {"volumes", volumes},
                        {"event", event},           {"point", point.x}};
            // A marker text instead of null, so that an absent optional stays distinguishable from
            // a value that was really null.
            out["eula"] = eula ? Json(*eula) : Json("<absent>");
            out["memory"] = memory ? Json(*memory) : Json("<absent>");
            out["harness"] = harness ? Json(harness->x) : Json("<absent>");
            return out;
        },
        arg::app(), arg::window(), arg::text("root"), arg::optional_text("eula"), arg::flag("confirmed"),
        arg::optional_flag("memory"), arg::number("contentHeight"), arg::text_list("volumes"), arg::any_value("event"),
        arg::record("point", read_point), arg::optional_record<Point>("harness", read_point));
}

TEST(Dispatcher, ReadsArgumentsInOrderAndTheFirstBadOneDecides) {
    std::atomic<int> runs{0};
    const CommandTable table = must_make({kinds_command(runs)}, nullptr);
    ScopedTable scoped(table);

    // Chosen to expose silent conversions: root has outer spaces and a backslash that must
    // survive, and contentHeight is an integer although the body takes a double.
    const Json full = {{"root", " C:\\Zephlin "}, {"eula", "3"},       {"confirmed", true},
                       {"memory", false},         {"contentHeight", 600}, {"volumes", {"a", "b"}},
                       {"event", {{"kind", "x"}}}, {"point", {{"x", 4}}}, {"harness", {{"x", 5}}}};
    // Starts from a fresh copy of full, overwrites keys first and removes keys second, so one case
    // can combine a wrong value with a missing one without touching the next case.
    auto with = [&](std::initializer_list<std::pair<const char*, Json>> changes,
                    std::vector<const char*> removed = {}) {
        Json p = full;
        for (const auto& [k, v] : changes) p[k] = v;
        for (const char* k : removed) p.erase(k);
        return p;
    };
    auto invalid = [](std::string_view key, std::string_view reason) {
        return app::json_string_text(app::invalid_args_text("kinds_at_once", key, reason));
    };
    // Nests one text in another: the missing-key text becomes the reason of the invalid-args text.
    // The upgrade_due_test case further down spells the resulting shape out in full.
    auto missing = [&](std::string_view key) {
        return invalid(key, app::missing_key_text("kinds_at_once", key));
    };

    struct Case {
        const char* name;
        Json payload;
        bool ok;
        std::string want;  // whole answer text; for successes only the fields checked below
    };
    // Missing and null mean absent for the optional kinds, but a present value of the wrong type
    // is still an error. For required kinds the two differ: a missing text reports the key, a null
    // text reports the type. In the "two bad" case volumes is wrong and root is gone; root is read
    // earlier, so its message is the one given. A payload without keys reports root too, because
    // the app and window before it need none.
    const std::vector<Case> cases = {
        {"all given; integer 600 reads as the float 600.0", full, true, ""},
        {"optional kinds missing read absent", with({}, {"eula", "memory", "harness"}), true, ""},
        {"optional kinds null read absent",
         with({{"eula", nullptr}, {"memory", nullptr}, {"harness", nullptr}}), true, ""},
        {"any value accepts null", with({{"event", nullptr}}), true, ""},
        {"text missing", with({}, {"root"}), false, missing("root")},
        {"two bad: the first in declared order wins", with({{"volumes", "a"}}, {"root"}), false, missing("root")},
        {"text null", with({{"root", nullptr}}), false, invalid("root", "invalid type: null, expected a string")},
        {"flag as text", with({{"confirmed", "true"}}), false,
         invalid("confirmed", "invalid type: string, expected a boolean")},
        {"optional flag as text", with({{"memory", "no"}}), false,
         invalid("memory", "invalid type: string, expected a boolean")},
        {"number as text", with({{"contentHeight", "600"}}), false,
         invalid("contentHeight", "invalid type: string, expected a number")},
        {"list of texts given a string", with({{"volumes", "a"}}), false,
         invalid("volumes", "invalid type: string, expected an array of strings")},
        {"list of texts with a number", with({{"volumes", {"a", 1}}}), false,
         invalid("volumes", "invalid type: integer at index 1, expected a string")},
        {"any value missing", with({}, {"event"}), false, missing("event")},
        {"record missing", with({}, {"point"}), false, missing("point")},
        {"record null goes to its reader", with({{"point", nullptr}}), false,
         invalid("point", "invalid type: not an object, expected struct Point")},
        {"record refused by its reader", with({{"point", Json::object()}}), false,
         invalid("point", "missing field `x`")},
        {"optional record refused by its reader", with({{"harness", {{"x", "5"}}}}), false,
         invalid("harness", "invalid type for `x`, expected an integer")},
        {"payload not an object has no keys", Json::array(), false, missing("root")},
        {"payload null has no keys", Json(nullptr), false, missing("root")},
    };
    for (const auto& c : cases) {
        Answers answers;
        app::Call call = make_call("kinds_at_once", c.payload, answers);
        // A non-null handle without a real App behind it. The body only compares it with nullptr
        // and the deleter does nothing, so the address must not be dereferenced. The window stays
        // null, which shows that the two handles are not mixed up.
        call.app = std::shared_ptr<app::App>(reinterpret_cast<app::App*>(0x1), [](app::App*) {});
        const int before = runs.load();
        // True means that a command took the call, not that it succeeded: calls with bad arguments
        // return true as well.
        ASSERT_TRUE(invoke_handler(call)) << c.name;
        // At once: answered before invoke_handler returned, on this thread.
        const auto got = answers.now();
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].thread, std::this_thread::get_id()) << c.name;
        EXPECT_EQ(got[0].ok, c.ok) << c.name << ": " << got[0].json_text;
        EXPECT_EQ(runs.load() - before, c.ok ? 1 : 0) << c.name;
        if (!c.ok) {
            EXPECT_EQ(got[0].json_text, c.want) << c.name;
            continue;
        }
        const Json echo = Json::parse(got[0].json_text);
        EXPECT_EQ(echo["app"], true) << c.name;
        EXPECT_EQ(echo["window"], false) << c.name;
        EXPECT_EQ(echo["root"], " C:\\Zephlin ") << c.name;  // texts are taken unchanged
        EXPECT_TRUE(echo["height"].is_number_float()) << c.name;
        EXPECT_EQ(echo["height"].get<double>(), 600.0) << c.name;
        EXPECT_EQ(echo["point"], 4) << c.name;
        // The expected values depend on the case's name, so renaming an "optional kinds" case
        // changes what is checked. Other names beginning with "optional" belong to failures, which
        // have left the loop by now.
        const bool absent = std::string_view(c.name).starts_with("optional kinds");
        EXPECT_EQ(echo["eula"], absent ? Json("<absent>") : Json("3")) << c.name;
        EXPECT_EQ(echo["memory"], absent ? Json("<absent>") : Json(false)) << c.name;
        EXPECT_EQ(echo["harness"], absent ? Json("<absent>") : Json(5)) << c.name;
        // Comparing with the payload covers the null event too. Reading a const Json by key
        // requires the key to exist, so a successful case must keep event.
        EXPECT_EQ(echo["event"], c.payload["event"]) << c.name;
    }
}

TEST(Dispatcher, BytesPayloadIsRefusedForTheFirstKeyedArgumentOnly) {
    std::atomic<int> runs{0};
    // In keyed_with_app the app is readable without keys, so the refusal falls on memory, the
    // second argument, and root is not reached. The other command asks for no key and therefore
    // runs with the same bytes.
    const CommandTable table = must_make(
        {
            command("keyed_with_app", Runs::at_once, [&](app::AppHandle, std::optional<bool>, std::string) { ++runs; },
                    arg::app(), arg::optional_flag("memory"), arg::text("root")),
            command("no_keyed_args", Runs::at_once, [&](app::AppHandle) { ++runs; return std::string("ran"); },
                    arg::app()),
        },
        nullptr);
    ScopedTable scoped(table);
    const app::RawBytes bytes{{1, 2, 3}};

    Answers refused;
    app::Call call = make_call("keyed_with_app", bytes, refused);
    ASSERT_TRUE(invoke_handler(call));
    auto got = refused.now();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].ok);
    // Even an optional kind is unreadable: a bytes payload has no keys at all.
    EXPECT_EQ(got[0].json_text,
              app::json_string_text("invalid args `memory` for command `keyed_with_app`: command keyed_with_app "
                                    "expected a value for key memory but the IPC call used a bytes payload"));
    EXPECT_EQ(runs.load(), 0);

    Answers ran;
    app::Call plain = make_call("no_keyed_args", bytes, ran);
    ASSERT_TRUE(invoke_handler(plain));
    got = ran.now();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].ok);
    EXPECT_EQ(got[0].json_text, "\"ran\"");
    EXPECT_EQ(runs.load(), 1);
}

// The outcome a call should have, compared as whole text. The name is the command to call, except
// in the blocking-work test, where it merely labels the case.
struct Answered {
    std::string name;
    bool ok;
    std::string json_text;
};

TEST(Dispatcher, EncodesEachKindOfOutcome) {
    using Failure = std::expected<void, std::string>;
    // One command per return type. A void body and an empty optional both become null, and the
    // error side of an expected becomes a failed answer with its value encoded like a result. An
    // exception is turned into a failed text that names the command.
    const CommandTable table = must_make(
        {
            command("null_answer", Runs::at_once, [] {}),
            command("flag_answer", Runs::at_once, [] { return false; }),
            command("text_answer", Runs::at_once, [] { return std::string("line\n\"q\""); }),
            command("json_text_answer", Runs::at_once, [] { return JsonText{R"({"b":1,"a":2})"}; }),
            command("record_answer", Runs::at_once, [] { return std::vector<Point>{{1}, {2}}; }),
            command("empty_optional", Runs::at_once, [] { return std::optional<Point>(); }),
            command("text_failure", Runs::at_once, []() -> Failure { return std::unexpected("It broke."); }),
            command("object_failure", Runs::at_once,
                    []() -> std::expected<bool, JsonText> { return std::unexpected(JsonText{R"({"said":"x"})"}); }),
            command("value_failure", Runs::at_once,
                    []() -> std::expected<bool, Json> { return std::unexpected(Json{{"said", "y"}}); }),
            command("unwritable_answer", Runs::at_once, [] { return Json("\xff\xfe"); }),
            command("throwing_body", Runs::at_once, []() -> bool { throw std::runtime_error("boom"); }),
        },
        nullptr);
    ScopedTable scoped(table);
    const std::vector<Answered> cases = {
        {"null_answer", true, "null"},
        {"flag_answer", true, "false"},
        {"text_answer", true, R"("line\n\"q\"")"},
        {"json_text_answer", true, R"({"b":1,"a":2})"},  // passed through, key order kept
        {"record_answer", true, R"([{"x":1},{"x":2}])"},
        {"empty_optional", true, "null"},
        {"text_failure", false, R"("It broke.")"},
        {"object_failure", false, R"({"said":"x"})"},
        {"value_failure", false, R"({"said":"y"})"},
        {"throwing_body", false, R"("command throwing_body panicked: boom")"},
    };
    for (const auto& c : cases) {
        Answers answers;
        app::Call call = make_call(c.name, Json::object(), answers);
        ASSERT_TRUE(invoke_handler(call)) << c.name;
        const auto got = answers.now();
        ASSERT_EQ(got.size(), 1u) << c.name;  // once, even when the body threw
        EXPECT_EQ(got[0].ok, c.ok) << c.name;
        EXPECT_EQ(got[0].json_text, c.json_text) << c.name;
    }
    // A value the writer refuses fails with the writer's own error text, not a crash.
    Answers answers;
    app::Call call = make_call("unwritable_answer", Json::object(), answers);
    ASSERT_TRUE(invoke_handler(call));
    const auto got = answers.now();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].ok);
    // The exact wording belongs to the writer, so just the part that identifies the cause is
    // matched.
    EXPECT_NE(got[0].json_text.find("UTF-8"), std::string::npos) << got[0].json_text;
}

// A failing Problem goes to the page in its value form (keys ascending, texts valid UTF-8), in
// every run mode; the same record as a success value keeps its declared order.
TEST(Dispatcher, AProblemFailsInItsValueFormWhateverItsText) {
    runtime::Runtime rt({.task_threads = 1, .blocking_cap = 1});
    // Fills in the connection, reset and leftover fields so that key order can be seen. The other
    // problems below leave them unset, and their keys are then left out of the text, not written
    // as null.
    Problem full = make_problem_with_detail("Zephlin could not start. Try Start again.", "exit 1");
    full.connection = ProblemConnection::installation;
    full.database_reset = "zephlin-desktop_postgres-data";
    full.leftover = LeftoverReset{{"v"}, {"c"}};
    using Failing = std::expected<void, Problem>;
    const CommandTable table = must_make(
        {
            command("problem_at_once", Runs::at_once, [&]() -> Failing { return std::unexpected(full); }),
            command("problem_in_task", Runs::task,
                    []() -> asio::awaitable<Failing> {
                        // Engine output is any bytes: a cut sequence, a stray continuation byte, a surrogate.
                        Problem engine_output =
                            make_problem_with_detail("Zephlin could not start.", "a\xc3 b\x80 \xed\xa0\x80!");
                        co_return std::unexpected(std::move(engine_output));
                    }),
            command("problem_when_lost", Runs::task_blocking, []() -> Failing { throw std::runtime_error("gone"); },
                    when_lost([](std::string error) -> Failing {
                        // The error handed in already carries a prefix: the thrown "gone" arrives
                        // as "task panicked: gone" and ends up as the detail.
                        return std::unexpected(make_problem_with_detail("Zephlin could not open its window.", error));
                    })),
            command("problem_as_answer", Runs::at_once, [&] { return full; }),
        },
        &rt);
    ScopedTable scoped(table);
    // For the engine bytes, the cut \xc3 and the stray \x80 turn into one replacement character
    // each. The surrogate \xed\xa0\x80 turns into three, one per byte, since \xa0 may not follow
    // \xed in valid UTF-8.
    const std::vector<Answered> cases = {
        {"problem_at_once", false,
         R"({"connection":"installation","database_reset":"zephlin-desktop_postgres-data","detail":"exit 1",)"
         R"("leftover_containers":["c"],"leftover_reset":["v"],"said":"Zephlin could not start. Try Start again."})"},
        {"problem_in_task", false,
         "{\"detail\":\"a\xef\xbf\xbd b\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!\","
         "\"said\":\"Zephlin could not start.\"}"},
        {"problem_when_lost", false, R"({"detail":"task panicked: gone","said":"Zephlin could not open its window."})"},
        {"problem_as_answer", true,
         R"({"said":"Zephlin could not start. Try Start again.","detail":"exit 1","connection":"installation",)"
         R"("database_reset":"zephlin-desktop_postgres-data","leftover_reset":["v"],"leftover_containers":["c"]})"},
    };
    for (const auto& c : cases) {
        Answers answers;
        app::Call call = make_call(c.name, Json::object(), answers);
        ASSERT_TRUE(invoke_handler(call)) << c.name;
        // The cases mix run modes, so this waits; for the at-once ones the answer is there already
        // and the wait ends immediately.
        const auto got = answers.wait_for(1);
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].ok, c.ok) << c.name;
        EXPECT_EQ(got[0].json_text, c.json_text) << c.name;
        EXPECT_TRUE(text::is_valid_utf8(got[0].json_text)) << c.name;
    }
}

TEST(Dispatcher, TaskCommandReturnsHandledBeforeAnythingOfItRuns) {
    runtime::Runtime rt({.task_threads = 1});
    // Occupy the only task thread so nothing of the command can run until the gate opens.
    Gate busy;
    // The gate is a parameter, not a capture, because captures live in the lambda object, a
    // temporary that is gone after this statement, while a coroutine's parameters live in its own
    // frame.
    rt.spawn_task([](Gate& busy) -> asio::awaitable<void> {
        busy.wait();
        co_return;
    }(busy));

    std::atomic<int> runs{0};
    const CommandTable table = must_make(
        {command(
            "upgrade_due_test", Runs::task,
            [&](std::string root) -> asio::awaitable<std::optional<std::string>> {
                ++runs;
                co_return root.empty() ? std::nullopt : std::optional<std::string>(root + "!");
            },
            arg::text("root"))},
        &rt);
    ScopedTable scoped(table);

    Answers answers;
    app::Call bad = make_call("upgrade_due_test", Json::object(), answers);
    app::Call good = make_call("upgrade_due_test", Json{{"root", "r"}}, answers);
    // These checks use EXPECT, not ASSERT, so that a failure still reaches busy.open() and does
    // not leave the task thread stuck at the gate.
    EXPECT_TRUE(invoke_handler(bad));
    EXPECT_TRUE(invoke_handler(good));
    // Neither the argument reading nor the body has happened yet.
    EXPECT_TRUE(answers.now().empty());
    EXPECT_EQ(runs.load(), 0);

    busy.open();
    auto got = answers.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    // The two calls may answer in either order. Since false sorts before true, the failed one is
    // at index 0 afterwards.
    std::sort(got.begin(), got.end(), [](const Recorded& a, const Recorded& b) { return a.ok < b.ok; });
    EXPECT_FALSE(got[0].ok);
    EXPECT_EQ(got[0].json_text,
              app::json_string_text("invalid args `root` for command `upgrade_due_test`: command upgrade_due_test "
                                    "missing required key root"));
    EXPECT_TRUE(got[1].ok);
    EXPECT_EQ(got[1].json_text, "\"r!\"");
    // Shows that the answer came from the runtime and not from the thread that made the call.
    EXPECT_NE(got[1].thread, std::this_thread::get_id());
    EXPECT_EQ(runs.load(), 1);
}

TEST(Dispatcher, BlockingWorkWithoutAResultAnswersTheCommandsOwnOutcome) {
    runtime::Runtime rt({.task_threads = 2});
    const CommandTable table = must_make(
        {
            command(
                "desktop_status_test", Runs::task_blocking,
                [](app::AppHandle, std::optional<bool> memory) -> std::expected<JsonText, std::string> {
                    // The flag merely selects the path: true throws, while false or absent returns
                    // the normal status.
                    if (memory.value_or(false)) throw std::runtime_error("probe failed");
                    return JsonText{R"({"running":false})"};
                },
                when_lost([](std::string error) {
                    // Returning unexpected makes the answer a failure. The thrown "probe failed"
                    // reaches the page as "the status could not be read: task panicked: probe
                    // failed".
                    return std::unexpected("the status could not be read: " + error);
                }),
                arg::app(), arg::optional_flag("memory")),
            command(
                "already_running_test", Runs::task_blocking,
                [](std::string root) -> bool { throw std::invalid_argument("no engine for " + root); },
                when_lost([](std::string) { return false; }), arg::text("root")),
            command(
                "coroutine_stages_test", Runs::task_blocking,
                []() -> asio::awaitable<std::expected<int, std::string>> {
                    // Awaiting run_blocking yields a value or an error, so an exception in a stage
                    // does not leave the coroutine. The second stage's throw arrives as
                    // second.error(), "task panicked: stage two", and no when_lost is needed.
                    auto first = co_await runtime::run_blocking([] { return 1; });
                    auto second =
                        co_await runtime::run_blocking([]() -> int { throw std::runtime_error("stage two"); });
                    if (!second) co_return std::unexpected("the engine check did not run: " + second.error());
                    co_return *first + *second;
                }),
        },
        &rt);
    ScopedTable scoped(table);

    // Cases hold functions instead of finished calls because a call needs the Answers created
    // inside the loop. The lambdas must stay without captures to convert to the plain function
    // pointer.
    const std::vector<std::pair<app::Call (*)(Answers&), Answered>> cases = {
        {[](Answers& a) { return make_call("desktop_status_test", Json{{"memory", false}}, a); },
         {"result", true, R"({"running":false})"}},
        {[](Answers& a) { return make_call("desktop_status_test", Json{{"memory", true}}, a); },
         {"thrown work fails with the command's text", false,
          R"("the status could not be read: task panicked: probe failed")"}},
        {[](Answers& a) { return make_call("already_running_test", Json{{"root", "r"}}, a); },
         {"thrown work answers the command's value", true, "false"}},
        {[](Answers& a) { return make_call("coroutine_stages_test", Json::object(), a); },
         {"a coroutine handles its own stages", false, R"("the engine check did not run: task panicked: stage two")"}},
    };
    for (const auto& [make, want] : cases) {
        Answers answers;
        app::Call call = make(answers);
        ASSERT_TRUE(invoke_handler(call)) << want.name;
        const auto got = answers.wait_for(1);
        ASSERT_EQ(got.size(), 1u) << want.name;
        EXPECT_EQ(got[0].ok, want.ok) << want.name;
        EXPECT_EQ(got[0].json_text, want.json_text) << want.name;
    }
}

TEST(Dispatcher, ShutdownStillAnswersEveryCall) {
    // With a blocking cap of 1 the second call has to queue behind the first, and the long grace
    // leaves the first time to finish once it is released.
    runtime::Runtime rt({.task_threads = 2, .blocking_cap = 1, .shutdown_grace = 30s});
    Gate release;
    Gate entered;
    const CommandTable table = must_make(
        {command(
            "show_zephlin_test", Runs::task_blocking,
            [&](bool wait) -> std::expected<void, JsonText> {
                if (wait) {
                    entered.open();
                    release.wait();
                }
                return {};
            },
            when_lost([](std::string error) {
                // The object is put together as text, so the error goes through json_string_text,
                // which supplies its quotes and escapes.
                return std::unexpected(JsonText{R"({"said":"Zephlin could not open its window.","detail":)" +
                                                app::json_string_text(error) + "}"});
            }),
            arg::flag("wait"))},
        &rt);
    ScopedTable scoped(table);

    Answers running, queued, late;
    app::Call first = make_call("show_zephlin_test", Json{{"wait", true}}, running);
    ASSERT_TRUE(invoke_handler(first));
    entered.wait();  // holds the pool's only worker
    app::Call second = make_call("show_zephlin_test", Json{{"wait", false}}, queued);
    ASSERT_TRUE(invoke_handler(second));

    // Shutdown gets its own thread so that this one can go on to check the queued call and open
    // the gate while shutdown is under way.
    std::thread stopper([&] { rt.shutdown(); });
    // Work that never started answers the command's own failure.
    auto got = queued.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].ok);
    EXPECT_EQ(got[0].json_text, R"({"said":"Zephlin could not open its window.","detail":"task cancelled"})");
    // Opened only after the queued call has been answered. Earlier, the freed worker might pick
    // that call up and run it, and the cancelled path would go untested.
    release.open();
    got = running.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].ok);
    // Joining first guarantees that shutdown has returned before the next call is made.
    stopper.join();

    // A call arriving after shutdown is still handled and answered, never left hanging.
    app::Call after = make_call("show_zephlin_test", Json{{"wait", false}}, late);
    EXPECT_TRUE(invoke_handler(after));
    got = late.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].ok);
    // Unlike the queued call, this one does not get the command's when_lost object but a general
    // text naming the command, so the failure is a JSON string here and an object there.
    EXPECT_EQ(got[0].json_text, R"("command show_zephlin_test ended without an answer")");
}

TEST(Dispatcher, CallsOfOneTaskCommandRunTogether) {
    runtime::Runtime rt({.task_threads = 2});
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    const CommandTable table = must_make(
        {command(
            "prepare_engine_test", Runs::task_blocking,
            [&] {
                // Each call waits for the other: serialised calls would never both arrive.
                std::unique_lock lock(mutex);
                ++arrived;
                cv.notify_all();
                // Waiting releases the mutex, which lets the other call in to raise the count to
                // 2. If it does not come in time the result is false, so the test fails on the
                // answer text instead of hanging.
                return cv.wait_for(lock, kSafety, [&] { return arrived >= 2; });
            },
            when_lost([](std::string error) { return std::unexpected(error); }))},
        &rt);
    ScopedTable scoped(table);
    Answers answers;
    app::Call one = make_call("prepare_engine_test", Json::object(), answers);
    app::Call two = make_call("prepare_engine_test", Json::object(), answers);
    ASSERT_TRUE(invoke_handler(one));
    ASSERT_TRUE(invoke_handler(two));
    const auto got = answers.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    // Both texts must be the same, so the order of arrival does not matter.
    for (const auto& a : got) EXPECT_EQ(a.json_text, "true");
}

}  // namespace
}  // namespace zephlin::commands
