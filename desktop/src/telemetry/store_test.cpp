/*
 * Checks the telemetry switches, the queue rules and the state file through real stores on
 * temporary folders. Most tests put a file in place or start with none, open a store, record
 * events, and then read the file back with the strict reader, so they judge what was persisted and
 * not just what is in memory. Opening the same folder again stands for the next run of the
 * program. No endpoint is configured, and the switches come from a map instead of the process
 * environment.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "telemetry/telemetry.h"
#include "telemetry/test_helpers.h"
#include "testing/temp_home.h"

namespace zephlin::telemetry {
namespace {

using test::env_of;
using test::sample_context;
using zephlin::testing::read_file;
using zephlin::testing::TempDir;

// A valid lower-case id, used both for installations and for events.
constexpr std::string_view uuid_a = "0f8c2a4e-7b1d-4c3a-9e2f-5a6b7c8d9e0f";

// A store on a private folder, nothing ever sent (no endpoint), switches from a map.
struct StoreFixture {
    // Declared first because the two paths below are initialized from it, in declaration order.
    TempDir dir;
    std::filesystem::path folder = dir / "telemetry";
    std::filesystem::path state_path = folder / "telemetry-state.json";

    // Can be called several times on one fixture; each call makes a separate store on the same
    // folder and file. The empty log sink keeps diagnostics out of the test output.
    std::expected<std::shared_ptr<TelemetryStore>, TelemetryError> open(
        std::map<std::string, std::string> env = {}, TelemetryConfig config = {.endpoint = std::nullopt}) const {
        return open_telemetry_store(folder, sample_context(), config, StoreHooks{.env = env_of(std::move(env)), .log = {}});
    }
    std::shared_ptr<TelemetryStore> open_ok(std::map<std::string, std::string> env = {}) const {
        auto store = open(std::move(env));
        // The streamed error is evaluated only when the expectation fails, so `error()` is not
        // called on a store that opened. ASSERT cannot be used in a function that returns a value,
        // so callers get null and assert on that.
        EXPECT_TRUE(store.has_value()) << store.error().text();
        return store ? *store : nullptr;
    }
    // Goes to the disk at each call. A file the strict reader refuses fails the test and yields a
    // default state.
    PersistedState file_state() const {
        auto state = read_persisted_state(read_file(state_path));
        EXPECT_TRUE(state.has_value()) << state.error();
        return state ? *state : PersistedState{};
    }
    std::vector<std::string> queued_kinds() const {
        std::vector<std::string> kinds;
        for (const auto& event : file_state().queue) kinds.emplace_back(kind_name(event.data));
        return kinds;
    }
};

std::string state_text(std::string_view install_id, std::string_view last_step, std::string_view queue = "[]",
                       std::string_view activated = "false") {
    // The doubled braces are literal ones for fmt. The id is quoted by the template, while the
    // step, the queue and the flag are pasted in as raw JSON: a step has to bring its own quotes,
    // as in "\"model\"", and none is written as null.
    return fmt::format(R"({{"schema_version":1,"install_id":"{}","activated":{},"last_step":{},"queue":{}}})",
                       install_id, activated, last_step, queue);
}

std::string queued_event(std::string_view event_id, std::string_view name, std::string_view data,
                         std::string_view platform = "windows") {
    // Name and data are separate arguments so that a test can make them disagree. The text ends
    // with the brace that closes the event, and one refused case below cuts off that last
    // character to add a key.
    return fmt::format(
        R"({{"event_id":"{}","occurred_at_ms":1,"event_name":"{}","context":{{"zephlin_distribution":"desktop",)"
        R"("zephlin_version":"0.3.2","zephlin_platform":"{}","zephlin_arch":"x86_64","zephlin_engine":"none",)"
        R"("runtime_env":"production"}},"data":{}}})",
        event_id, name, platform, data);
}

TEST(TelemetrySwitches, EnvSwitchIsOnTable) {
    // The "\xff" "1" literal is split because a hex escape takes every hex digit that follows, so
    // "\xff1" would be read as one escape. White space is trimmed at the ends only, which is why
    // "1 1" and "tru e" are off.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {"1", true},      {"true", true},     {" TRUE ", true},    {"True", true}, {"\t1\n", true},
        {"yes", false},   {"0", false},       {"", false},         {"on", false},  {"1 1", false},
        {"tru e", false}, {"\xff" "1", false}, {std::nullopt, false},
    };
    for (const auto& [value, on] : cases) {
        std::map<std::string, std::string> env;
        // Leaves the variable out of the map for the last row, which keeps unset apart from set to
        // an empty string.
        if (value) env["DO_NOT_TRACK"] = *value;
        EXPECT_EQ(env_switch_is_on(env_of(env), "DO_NOT_TRACK"), on) << value.value_or("(unset)");
    }
    // The first switch says "0", so the result must come from the second one.
    EXPECT_TRUE(telemetry_disabled(env_of({{"QUORVANTIS_TELEMETRY_DISABLED", "0"}, {"DO_NOT_TRACK", "true"}})));
    EXPECT_TRUE(telemetry_disabled(env_of({{"QUORVANTIS_TELEMETRY_DISABLED", "TRUE"}})));
    EXPECT_FALSE(telemetry_disabled(env_of({{"QUORVANTIS_TELEMETRY_DISABLED", "0"}, {"DO_NOT_TRACK", "yes"}})));
}

TEST(TelemetryQueue, LimitAndPush) {
    EXPECT_EQ(queue_limit(0), 1u);
    EXPECT_EQ(queue_limit(5), 5u);
    EXPECT_EQ(queue_limit(256), 256u);
    EXPECT_EQ(queue_limit(100000), 256u);

    std::vector<Event> queue;
    // Four events numbered 0 to 3 go into a queue limited to 3. Only number 0 falls out, which
    // leaves 1 at the front and 3 at the back.
    for (std::uint64_t i = 0; i < 4; ++i) {
        Event event;
        event.occurred_at_ms = i;
        push_event(queue, event, 3);
    }
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.front().occurred_at_ms, 1u);
    EXPECT_EQ(queue.back().occurred_at_ms, 3u);
}

TEST(TelemetryStateFile, FreshOpeningWritesANewStateCompactly) {
    StoreFixture f;
    auto store = f.open_ok();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->enabled());
    const std::string text = read_file(f.state_path);
    const auto id = read_install_id(*store);
    ASSERT_TRUE(id.has_value());
    // Compares the whole text, which pins the key order, the absence of white space and the
    // explicit null for the last step.
    EXPECT_EQ(text, state_text(*id, "null"));
    EXPECT_TRUE(is_uuid_text(*id));
    // Generated ids are in lower case, although the checks accept upper case as well.
    EXPECT_EQ(id->find_first_of("ABCDEF"), std::string::npos);
    // Nothing but the state file is left in the folder: the atomic writer cleaned up after itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.folder), {}), 1);
}

TEST(TelemetryStateFile, CheckTable) {
    auto state_with = [](std::string install_id, std::vector<Event> queue = {}) {
        return PersistedState{1, std::move(install_id), false, std::nullopt, std::move(queue)};
    };
    // The samples are copies of one good event with a single member changed, so each failure has
    // one possible cause.
    Event good;
    good.event_id = std::string(uuid_a);
    good.data = StepViewed{Step::Welcome};
    good.event_name = "oss.desktop.step_viewed";
    Event bad_id = good;
    bad_id.event_id = "not-a-uuid";
    Event mismatch = good;
    // Only the data changes; the name still says step_viewed.
    mismatch.data = Activated{};

    EXPECT_TRUE(check_telemetry_state(state_with(std::string(uuid_a), {good})));
    EXPECT_TRUE(check_telemetry_state(state_with("0F8C2A4E-7B1D-4C3A-9E2F-5A6B7C8D9E0F")));

    PersistedState schema = state_with(std::string(uuid_a));
    schema.schema_version = 2;
    EXPECT_EQ(check_telemetry_state(schema).error(), "unsupported telemetry state schema 2");
    // Dropping the first character leaves 35 of the 36 characters of a UUID.
    EXPECT_EQ(check_telemetry_state(state_with(std::string(uuid_a).substr(1))).error(), "install_id is not a UUID");
    // The good event comes first, so the check has to go past it to find the bad one.
    EXPECT_EQ(check_telemetry_state(state_with(std::string(uuid_a), {good, bad_id})).error(), "event_id is not a UUID");
    EXPECT_EQ(check_telemetry_state(state_with(std::string(uuid_a), {mismatch})).error(),
              R"(event_name oss.desktop.step_viewed does not match {"kind":"activated"})");
}

// Covers both ways to be refused: text the strict reader turns down gives Json, and a state that
// reads well but fails its checks gives InvalidState.
TEST(TelemetryStateFile, RefusedFilesKeepTelemetryOffAndStayAsTheyWere) {
    const std::string id(uuid_a);
    const std::string step_event = queued_event(id, "oss.desktop.step_viewed", R"({"kind":"step_viewed","step":"install"})");
    struct Case {
        std::string text;
        TelemetryErrorKind kind;
    };
    // Schema 2 fits the 8-bit field and fails the check, while 300 does not fit and fails the
    // reading. Some rows leave out `last_step`, which is allowed, so they are refused for their
    // other flaw: a duplicate key or a number out of range. The rest cover unknown and missing
    // keys, wrong letter case, an unknown kind, empty text and text after the end.
    const std::vector<Case> cases{
        {R"({"schema_version":2,"install_id":")" + id + R"(","activated":false,"last_step":null,"queue":[]})",
         TelemetryErrorKind::InvalidState},
        {state_text(id.substr(1), "null"), TelemetryErrorKind::InvalidState},
        {state_text(id, "\"model\"", "[" + queued_event(id, "oss.desktop.step_viewed", R"({"kind":"activated"})") + "]"),
         TelemetryErrorKind::InvalidState},
        {R"({"schema_version":1,"install_id":")" + id + R"(","activated":false,"last_step":null,"queue":[],"extra":1})",
         TelemetryErrorKind::Json},
        {R"({"schema_version":1,"schema_version":1,"install_id":")" + id + R"(","activated":false,"queue":[]})",
         TelemetryErrorKind::Json},
        {R"({"schema_version":300,"install_id":")" + id + R"(","activated":false,"queue":[]})", TelemetryErrorKind::Json},
        {R"({"schema_version":1,"install_id":")" + id + R"(","activated":false,"last_step":null})", TelemetryErrorKind::Json},
        {state_text(id, "\"Model\""), TelemetryErrorKind::Json},
        {state_text(id, "null", "[" + queued_event(id, "oss.desktop.page_opened", R"({"kind":"page_opened"})") + "]"),
         TelemetryErrorKind::Json},
        {state_text(id, "null",
                    "[" + queued_event(id, "oss.desktop.step_viewed", R"({"kind":"step_viewed","step":"install"})", "Windows") + "]"),
         TelemetryErrorKind::Json},
        {state_text(id, "null", "[" + queued_event(id, "oss.desktop.step_viewed", R"({"kind":"step_viewed","kind":"step_viewed","step":"install"})") + "]"),
         TelemetryErrorKind::Json},
        {state_text(id, "null", "[" + step_event + "," + step_event.substr(0, step_event.size() - 1) + ",\"x\":1}]"),
         TelemetryErrorKind::Json},
        {"", TelemetryErrorKind::Json},
        {state_text(id, "null") + "x", TelemetryErrorKind::Json},
    };
    for (const auto& c : cases) {
        // A new folder for each row, so no file is left over from the row before.
        StoreFixture f;
        f.dir.write("telemetry/telemetry-state.json", c.text);
        auto store = f.open();
        ASSERT_FALSE(store.has_value()) << c.text;
        EXPECT_EQ(store.error().kind, c.kind) << c.text << "\n" << store.error().text();
        // The opening must not repair, rewrite or delete what it refused.
        EXPECT_EQ(read_file(f.state_path), c.text);
    }
}

TEST(TelemetryStateFile, AcceptedFilesWithoutLastStepOrWithUpperCaseIds) {
    StoreFixture f;
    const std::string upper = "0F8C2A4E-7B1D-4C3A-9E2F-5A6B7C8D9E0F";
    f.dir.write("telemetry/telemetry-state.json",
                R"({"schema_version":1,"install_id":")" + upper + R"(","activated":true,"queue":[]})");
    auto store = f.open_ok();
    ASSERT_TRUE(store);
    // The id is kept as it was written, not turned into lower case.
    EXPECT_EQ(read_install_id(*store), upper);
    // Rewritten at opening, now with its `last_step` member.
    EXPECT_EQ(read_file(f.state_path), state_text(upper, "null", "[]", "true"));
}

TEST(TelemetryStateFile, UnfinishedSetupIsReportedAbandonedOnceAtTheNextOpening) {
    StoreFixture f;
    f.dir.write("telemetry/telemetry-state.json", state_text(uuid_a, "\"model\""));
    // The returned store is a temporary that goes away at the end of this statement; the
    // assertions after it look at the file alone.
    ASSERT_TRUE(f.open_ok());
    PersistedState state = f.file_state();
    EXPECT_FALSE(state.last_step.has_value());
    ASSERT_EQ(state.queue.size(), 1u);
    EXPECT_EQ(state.queue[0].data, EventData{SetupAbandoned{Step::Model}});
    EXPECT_EQ(state.queue[0].event_name, "oss.desktop.setup_abandoned");
    // The event carries the context of the opening that reports it, since the file holds no
    // context for the step itself.
    EXPECT_EQ(state.queue[0].context, sample_context());

    // The first opening cleared the last step, so this one finds nothing to report and the count
    // stays at one.
    ASSERT_TRUE(f.open_ok());
    EXPECT_EQ(f.file_state().queue.size(), 1u);

    // Once activated, a last step is just a step.
    StoreFixture g;
    // The same step with `activated` true: no event is added, and the step stays in the file.
    g.dir.write("telemetry/telemetry-state.json", state_text(uuid_a, "\"model\"", "[]", "true"));
    ASSERT_TRUE(g.open_ok());
    EXPECT_TRUE(g.file_state().queue.empty());
    EXPECT_EQ(g.file_state().last_step, Step::Model);
}

TEST(TelemetryQueue, RecordingRulesTable) {
    // `recorded` goes in through `enqueue_setup_event`, in order; the other members are what the
    // file must hold afterwards. `queued` is shorter than `recorded` where a rule turns an event
    // away.
    struct Case {
        std::string name;
        std::vector<EventData> recorded;
        std::vector<std::string> queued;
        std::optional<Step> last_step;
        bool activated;
    };
    // In "activated once per installation" four events go in and two are kept: the second
    // activation and the late abandonment are dropped without an error. The row that views the
    // model step on both sides of an activation shows that activating also resets the repeat
    // check.
    const std::vector<Case> cases{
        {"same step twice counts once", {StepViewed{Step::Install}, StepViewed{Step::Install}}, {"step_viewed"},
         Step::Install, false},
        {"another event in between",
         {StepViewed{Step::Install}, HarnessChosen{Harness::Langgraph}, StepViewed{Step::Install}},
         {"step_viewed", "harness_chosen", "step_viewed"}, Step::Install, false},
        {"activated once per installation",
         {StepViewed{Step::Connect}, Activated{}, Activated{}, SetupAbandoned{Step::Connect}},
         {"step_viewed", "activated"}, std::nullopt, true},
        {"steps after activation still count", {Activated{}, StepViewed{Step::Model}}, {"activated", "step_viewed"},
         Step::Model, true},
        {"activated lets the same step count again",
         {StepViewed{Step::Model}, Activated{}, StepViewed{Step::Model}}, {"step_viewed", "activated", "step_viewed"},
         Step::Model, true},
        {"abandoned clears the last step", {StepViewed{Step::Account}, SetupAbandoned{Step::Account}},
         {"step_viewed", "setup_abandoned"}, std::nullopt, false},
        {"other kinds keep the last step",
         {StepViewed{Step::Install}, EngineDetected{Engine::Docker, true}, SetupFailed{Step::Install, SetupErrorClass::Unknown}},
         {"step_viewed", "engine_detected", "setup_failed"}, Step::Install, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        auto store = f.open_ok();
        ASSERT_TRUE(store);
        // Events the rules turn away must report success too, so each call is asserted alike.
        for (const auto& data : c.recorded) ASSERT_TRUE(enqueue_setup_event(*store, data));
        EXPECT_EQ(f.queued_kinds(), c.queued);
        EXPECT_EQ(f.file_state().last_step, c.last_step);
        EXPECT_EQ(f.file_state().activated, c.activated);
        // The queue in memory and the one in the file must agree after the last record.
        EXPECT_EQ(snapshot_telemetry_state(*store)->queue, f.file_state().queue);
    }
}

TEST(TelemetryQueue, TheEventPastTheLimitDropsTheOldest) {
    StoreFixture f;
    auto store = f.open_ok();
    ASSERT_TRUE(store);
    // The counter is stored as the duration, which gives each event a number to be found by. With
    // 257 events and a limit of 256, number 0 is dropped and 1 to 256 remain. Image pulls have no
    // repeat rule, so all of them reach the queue.
    for (std::uint64_t i = 0; i < 257; ++i) {
        ASSERT_TRUE(enqueue_setup_event(*store, ImagePull{Outcome::Success, i, std::nullopt}));
    }
    const auto queue = f.file_state().queue;
    ASSERT_EQ(queue.size(), 256u);
    EXPECT_EQ(std::get<ImagePull>(queue.front().data).duration_ms, 1u);
    EXPECT_EQ(std::get<ImagePull>(queue.back().data).duration_ms, 256u);
}

TEST(TelemetryQueue, EventsStampTheContextOfTheirMoment) {
    StoreFixture f;
    auto store = f.open_ok();
    ASSERT_TRUE(store);
    ASSERT_TRUE(enqueue_setup_event(*store, WindowsStage{WindowsStageOutcome::Ready}));
    // Set between the two records: the event already queued must keep `None`, and only the later
    // one shows the new engine.
    ASSERT_TRUE(set_context_engine(*store, Engine::Podman));
    ASSERT_TRUE(enqueue_setup_event(*store, EngineInstalled{Engine::Podman, EngineInstallOutcome::Success}));
    const auto queue = f.file_state().queue;
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].context.zephlin_engine, Engine::None);
    EXPECT_EQ(queue[1].context.zephlin_engine, Engine::Podman);
    // Each event gets an id of its own.
    EXPECT_NE(queue[0].event_id, queue[1].event_id);
}

TEST(TelemetryQueue, AFailedWriteKeepsTheEventForTheNextWrite) {
    StoreFixture f;
    auto store = f.open_ok();
    ASSERT_TRUE(store);
    // A folder where the file should be: the rename over it fails (also as root).
    std::filesystem::remove(f.state_path);
    // Makes both the folder that takes the file's place and a child in it. The store stays open
    // meanwhile, so its state in memory is still whole.
    std::filesystem::create_directories(f.state_path / "blocker");
    auto failed = enqueue_setup_event(*store, StepViewed{Step::Account});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, TelemetryErrorKind::Io);

    // Clears the way for the next write; `remove_all` is needed because the folder is not empty.
    std::filesystem::remove_all(f.state_path);
    ASSERT_TRUE(enqueue_setup_event(*store, HarnessChosen{Harness::Langgraph}));
    // Both events are there, in the order they were recorded, although the first call returned an
    // error. The last step of the failed call has survived as well.
    EXPECT_EQ(f.queued_kinds(), (std::vector<std::string>{"step_viewed", "harness_chosen"}));
    EXPECT_EQ(f.file_state().last_step, Step::Account);
}

TEST(TelemetryStateFile, SwitchedOffDeletesTheFileAndForgetsTheInstallation) {
    // One row for each variable; either is enough by itself.
    const std::vector<std::map<std::string, std::string>> off{
        {{"QUORVANTIS_TELEMETRY_DISABLED", "1"}},
        {{"DO_NOT_TRACK", " TRUE "}},
    };
    for (const auto& env : off) {
        StoreFixture f;
        auto first = f.open_ok();
        ASSERT_TRUE(first);
        const auto first_id = read_install_id(*first);

        // The same folder is opened as switched off while the first store still exists, so the
        // file is there to be deleted.
        auto disabled = f.open_ok(env);
        ASSERT_TRUE(disabled);
        EXPECT_FALSE(disabled->enabled());
        EXPECT_FALSE(std::filesystem::exists(f.state_path));
        EXPECT_FALSE(read_install_id(*disabled).has_value());
        // With telemetry off, a snapshot is an error while recording succeeds and does nothing.
        EXPECT_EQ(snapshot_telemetry_state(*disabled).error().kind, TelemetryErrorKind::EndpointMissing);
        ASSERT_TRUE(enqueue_setup_event(*disabled, StepViewed{Step::Welcome}));
        // Recording must not bring the deleted file back.
        EXPECT_FALSE(std::filesystem::exists(f.state_path));

        auto again = f.open_ok();
        ASSERT_TRUE(again);
        // The old id went with the file, so turning telemetry on again starts as a new
        // installation.
        EXPECT_NE(read_install_id(*again), first_id);
    }

    // A configuration that is not enabled is off whatever the switches say.
    StoreFixture f;
    // This text would fail an opening with telemetry on. Here the opening succeeds and deletes it,
    // which shows that the off path does not read the file.
    f.dir.write("telemetry/telemetry-state.json", "not even json");
    auto store = f.open({}, TelemetryConfig{.endpoint = std::nullopt, .enabled = false});
    ASSERT_TRUE(store.has_value());
    EXPECT_FALSE((*store)->enabled());
    EXPECT_FALSE(std::filesystem::exists(f.state_path));
}

TEST(TelemetryStateFile, FolderThatCannotBeMadeFailsTheOpening) {
    StoreFixture f;
    // A plain file has the name of the folder, so creating the folder fails and no store is made.
    f.dir.write("telemetry", "a file where the folder goes");
    auto store = f.open();
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind, TelemetryErrorKind::Io);

    StoreFixture g;
    // Here the folder can be made, but a directory sits where the state file belongs. It exists,
    // so it is not taken for a first start; reading it fails with Io, and it must still be there
    // afterwards.
    std::filesystem::create_directories(g.state_path);
    auto unreadable = g.open();
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().kind, TelemetryErrorKind::Io);
    EXPECT_TRUE(std::filesystem::is_directory(g.state_path));
}

}  // namespace
}  // namespace zephlin::telemetry
