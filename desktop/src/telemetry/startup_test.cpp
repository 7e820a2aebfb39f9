/*
 * Drives telemetry start-up through its public calls and judges the outcome from three sides: the
 * state file on disk, the requests a fake intake received, and the captured log lines.
 * StartFixture gives a test its own folder, environment and log; a test sets its fields, calls
 * start(), records events and reads the queue back. Delivery runs on other threads, so
 * wait_for_threads() has to finish before requests or the saved queue are judged. A delivered
 * event leaves the queue and an undelivered one stays, so queue size doubles as a delivery check.
 * The later tests cover reading the OS version and starting on a background thread.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include "telemetry/telemetry.h"
#include "telemetry/test_helpers.h"
#include "testing/fake_intake.h"
#include "testing/temp_home.h"

namespace zephlin::telemetry {
namespace {

using namespace std::chrono_literals;
using test::env_of;
using test::LogCapture;
using test::version;
using zephlin::testing::ClosedLoopbackPort;
using zephlin::testing::FakeIntake;
using zephlin::testing::read_file;
using zephlin::testing::ScopedEnv;
using zephlin::testing::TempDir;

using Environment = std::map<std::string, std::string>;

// One private telemetry start: its own data folder, environment, OS version and log.
struct StartFixture {
    // Member order matters: members are destroyed in reverse, so telemetry goes first, then the
    // log whose sink it was given, and the folder last.
    TempDir dir;
    LogCapture log;
    Telemetry telemetry;
    Environment env;
    // When true, settings() leaves its env unset and the `env` map below is ignored; the test then
    // sets the variables of the process itself with ScopedEnv.
    bool real_environment = false;
    std::string built_in;  // no intake unless a test names one
    std::optional<NumericVersion> os = version({10, 0, 22631, 4169});
    std::string program_version = "0.3.2";

    // The destructor body runs before any member is destroyed, so delivery threads have finished
    // updating the state file by the time the folder goes away.
    ~StartFixture() { wait_for_threads(); }

    std::filesystem::path data() const { return dir / "data"; }
    std::filesystem::path state_path() const { return data() / "telemetry" / "telemetry-state.json"; }

    // Takes a snapshot of the fields: the callbacks capture copies of the folder and OS version. A
    // field changed after start() therefore has no effect on that start.
    TelemetrySettings settings() {
        TelemetrySettings settings;
        settings.program_version = program_version;
        if (!real_environment) settings.env = env_of(env);
        settings.local_data_folder = [folder = data()] { return std::optional<std::filesystem::path>(folder); };
        settings.os_version = [os = os] { return os; };
        settings.built_in_endpoint = built_in;
        settings.log = log.sink();
        return settings;
    }
    // Returns only after the welcome's delivery attempt has ended, so a test can count requests
    // straight away.
    void start() {
        init_setup_telemetry(telemetry, settings());
        wait_for_threads();
    }
    // A failed start has no handle, and then there is nothing to wait for. Threads still busy
    // after ten seconds fail the test instead of hanging it.
    void wait_for_threads() {
        if (auto handle = telemetry.handle()) {
            EXPECT_TRUE(handle->store->wait_for_delivery_threads_for_testing(10s));
        }
    }
    // Reads the file anew on each call, so it shows what was saved and not what is held in memory.
    // Unreadable content marks the test as failed and yields an empty state, which lets the
    // remaining checks run.
    PersistedState state() const {
        auto read = read_persisted_state(read_file(state_path()));
        EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
        return read ? *read : PersistedState{};
    }
    // Keeps only the payloads, in queue order, because ids, times and context differ from run to
    // run or are checked elsewhere. The loop binds to a member of the temporary that state()
    // returns, which keeps the whole temporary alive until the loop ends.
    std::vector<EventData> queued() const {
        std::vector<EventData> data;
        for (const auto& event : state().queue) data.push_back(event.data);
        return data;
    }
};

// Expected values come from the build itself, so the exact comparisons below hold on whichever
// platform and architecture the tests are built for.
std::string platform_name() { return std::string(value_name(build_platform())); }
std::string arch_name() { return std::string(value_name(build_arch())); }

TEST(TelemetryStart, FreshStartWritesTheStateAndDeliversItsWelcomeByteExact) {
    FakeIntake intake;
    // Only the first answer is scripted as a failure. The later requests are accepted, as the
    // empty queue at the end of the test shows.
    intake.script({500});
    StartFixture f;
    f.env = {{"QUORVANTIS_TELEMETRY_URL", intake.url()}};
    f.start();

    ASSERT_TRUE(f.telemetry.handle());
    const PersistedState state = f.state();
    ASSERT_EQ(state.queue.size(), 1u);  // the intake answered 500: still queued
    // The step is saved with the event and does not depend on delivery, which failed here.
    EXPECT_EQ(state.last_step, Step::Welcome);
    const Event& welcome = state.queue[0];
    EXPECT_EQ(welcome.data, EventData{StepViewed{Step::Welcome}});

    ASSERT_EQ(intake.request_count(), 1u);
    const auto request = intake.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/ingest");
    EXPECT_EQ(request.header_count("X-Quorvantis-Telemetry-Id"), 1u);
    EXPECT_EQ(request.header("X-Quorvantis-Telemetry-Id"), state.install_id);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // Comparing the whole text pins key order and spacing as well as values. Doubled braces are
    // fmt's escape for single ones. `ts` is in whole seconds, cut and not rounded: an event at
    // 1700000000999 ms is sent as 1700000000.
    EXPECT_EQ(request.body,
              fmt::format(R"({{"event":"oss.desktop.step_viewed","event_id":"{}",)"
                          R"("properties":{{"kind":"step_viewed","step":"welcome"}},)"
                          R"("global_properties":{{"runtime_env":"production","sampleRate":1,)"
                          R"("sampleRateAdjustmentFactor":0,"sampleWeight":1,"zephlin_arch":"{}",)"
                          R"("zephlin_distribution":"desktop","zephlin_engine":"none",)"
                          R"("zephlin_os_version":"10.0.22631.4169","zephlin_platform":"{}","zephlin_version":"0.3.2"}},)"
                          R"("package":{{"name":"zephlin-desktop","version":"0.3.2"}},"ts":{}}})",
                          welcome.event_id, arch_name(), platform_name(), welcome.occurred_at_ms / 1000));
    EXPECT_TRUE(f.log.lines().empty());

    // The next saved event's delivery starts with the one left first.
    record_page_setup_event(f.telemetry, nlohmann::json::parse(R"({"kind":"step_viewed","step":"account"})"));
    f.wait_for_threads();
    const auto requests = intake.requests();
    // Three requests: the refused welcome, the same welcome again, then the account step. The
    // resend must equal the first body byte for byte, so an event keeps its id and time across
    // attempts.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].body, request.body);
    EXPECT_NE(requests[2].body.find(R"("step":"account")"), std::string::npos);
    EXPECT_TRUE(f.state().queue.empty());
}

TEST(TelemetryStart, StackEnvironmentWithTelemetryOn) {
    StartFixture f;
    // "0" in the disabling variable leaves telemetry on, and the value is still passed to the
    // stack unchanged.
    f.env = {{"QUORVANTIS_TELEMETRY_DISABLED", "0"}, {"QUORVANTIS_TELEMETRY_URL", ""}};
    f.start();
    const std::string id = f.state().install_id;
    // The whole map is compared, so an extra variable fails the test just as a missing one does.
    // The id must be the one saved in the state file, which ties the stack's events to this
    // installation.
    EXPECT_EQ(telemetry_stack_environment(f.telemetry), (Environment{
                                                            {"QUORVANTIS_TELEMETRY_DISABLED", "0"},
                                                            {"QUORVANTIS_TELEMETRY_SAMPLE_RATE", "1"},
                                                            {"QUORVANTIS_TELEMETRY_URL", ""},
                                                            {"QVT_TELEMETRY_ID", id},
                                                            {"ZEPHLIN_ARCH", arch_name()},
                                                            {"ZEPHLIN_DISTRIBUTION", "desktop"},
                                                            {"ZEPHLIN_ENGINE", "none"},
                                                            {"ZEPHLIN_OS_VERSION", "10.0.22631.4169"},
                                                            {"ZEPHLIN_PLATFORM", platform_name()},
                                                            {"ZEPHLIN_VERSION", "0.3.2"},
                                                        }));
    // An empty address is an address: events are kept, none is ever sent.
    EXPECT_EQ(f.queued(), std::vector<EventData>{StepViewed{Step::Welcome}});

    // Without an OS version the variable is not there; a pre-release suffix is cut off.
    StartFixture g;
    g.os = std::nullopt;
    g.program_version = "0.3.2-beta.1";
    g.start();
    const auto environment = telemetry_stack_environment(g.telemetry);
    EXPECT_FALSE(environment.contains("ZEPHLIN_OS_VERSION"));
    // This fixture's environment is empty, and the disabling variable is passed on only when it
    // was set or when telemetry is off.
    EXPECT_FALSE(environment.contains("QUORVANTIS_TELEMETRY_DISABLED"));
    EXPECT_EQ(environment.at("ZEPHLIN_VERSION"), "0.3.2");
    EXPECT_FALSE(g.state().queue[0].context.zephlin_os_version.has_value());
}

TEST(TelemetryStart, DoNotTrackFromTheRealEnvironment) {
    {
        FakeIntake intake;
        // Blanks around the word and capital letters do not matter to the decision, yet the stack
        // receives the text exactly as it was, blanks included.
        ScopedEnv dnt("DO_NOT_TRACK", " TRUE ");
        // Cleared so that a value on the machine running the tests cannot decide the result.
        ScopedEnv disabled("QUORVANTIS_TELEMETRY_DISABLED", std::nullopt);
        ScopedEnv url("QUORVANTIS_TELEMETRY_URL", intake.url());
        StartFixture f;
        f.real_environment = true;
        // Switched off, the file goes unread: even one that would not read at all.
        f.dir.write("data/telemetry/telemetry-state.json", "left from an earlier run");
        f.start();
        ASSERT_TRUE(f.telemetry.handle());
        // Opting out also deletes the state left by an earlier run, and with it the saved install
        // id.
        EXPECT_FALSE(std::filesystem::exists(f.state_path()));
        // The disabling variable was not set, but the stack gets "1", so the opt-out reaches it
        // too. No id, version or platform is handed over.
        EXPECT_EQ(telemetry_stack_environment(f.telemetry), (Environment{{"DO_NOT_TRACK", " TRUE "},
                                                                          {"QUORVANTIS_TELEMETRY_DISABLED", "1"},
                                                                          {"QUORVANTIS_TELEMETRY_URL", intake.url()}}));
        record_page_setup_event(f.telemetry, nlohmann::json::parse(R"({"kind":"step_viewed","step":"model"})"));
        record_engine_detected(f.telemetry, commands::EngineStatus{.engine = engine::Engine::podman, .responding = true});
        f.wait_for_threads();
        // Engine detection still updates the stack environment while telemetry is off; it just
        // saves and sends nothing.
        EXPECT_EQ(telemetry_stack_environment(f.telemetry).at("ZEPHLIN_ENGINE"), "podman");
        EXPECT_EQ(intake.request_count(), 0u);
        EXPECT_FALSE(std::filesystem::exists(f.state_path()));
        EXPECT_TRUE(f.log.lines().empty());
    }

    // "yes" and "0" leave telemetry on: a fresh state, its welcome delivered.
    for (const std::string value : {"yes", "0"}) {
        FakeIntake intake;
        ScopedEnv dnt("DO_NOT_TRACK", value);
        ScopedEnv disabled("QUORVANTIS_TELEMETRY_DISABLED", std::nullopt);
        ScopedEnv url("QUORVANTIS_TELEMETRY_URL", intake.url());
        StartFixture f;
        f.real_environment = true;
        f.start();
        ASSERT_TRUE(f.telemetry.handle());
        EXPECT_EQ(intake.request_count(), 1u) << value;
        auto environment = telemetry_stack_environment(f.telemetry);
        EXPECT_EQ(environment.at("DO_NOT_TRACK"), value);
        EXPECT_EQ(environment.at("QVT_TELEMETRY_ID"), f.state().install_id);
        EXPECT_FALSE(environment.contains("QUORVANTIS_TELEMETRY_DISABLED"));
    }
}

TEST(TelemetryStart, FailedStartsSayOneLineAndLeaveEverythingInactive) {
    FakeIntake intake;
    // Well-formed JSON that differs by its schema_version of 2. Such a state is refused as a whole
    // instead of being read in part.
    const std::string other_schema =
        R"({"schema_version":2,"install_id":"0f8c2a4e-7b1d-4c3a-9e2f-5a6b7c8d9e0f","activated":false,"last_step":"model","queue":[]})";
    struct Case {
        std::string name;
        std::function<void(StartFixture&)> arrange;
    };
    // A program version needs at least two numeric parts once its suffix is cut: "0.3.2-beta.1"
    // leaves 0.3.2 and starts, while "1-rc" leaves just 1 and fails. The last case puts a plain
    // file where the telemetry folder has to be created.
    const std::vector<Case> cases{
        {"state of another schema", [&](StartFixture& f) { f.dir.write("data/telemetry/telemetry-state.json", other_schema); }},
        {"version without numbers", [](StartFixture& f) { f.program_version = "nightly"; }},
        {"version of one part", [](StartFixture& f) { f.program_version = "1-rc"; }},
        {"file where the folder goes", [](StartFixture& f) { f.dir.write("data/telemetry", "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartFixture f;
        f.env = {{"QUORVANTIS_TELEMETRY_URL", intake.url()}};
        // Has to come before start(), which reads the fixture's fields and the files on disk.
        c.arrange(f);
        f.start();
        EXPECT_FALSE(f.telemetry.handle());
        EXPECT_EQ(f.log.lines(), std::vector<std::string>{std::string(init_failed_line)});
        // Every entry point is now silent.
        save_setup_event(f.telemetry, StepViewed{Step::Model});
        record_setup_failed(f.telemetry, SetupErrorClass::Unknown);
        record_engine_detected(f.telemetry, commands::EngineStatus{});
        record_page_setup_event(f.telemetry, nlohmann::json::parse(R"({"kind":"step_viewed","step":"install"})"));
        persist_pending_telemetry(f.telemetry);
        EXPECT_TRUE(telemetry_stack_environment(f.telemetry).empty());
        // Still the single line from the failed start, so none of the calls above logged anything.
        EXPECT_EQ(f.log.lines().size(), 1u);
    }
    // One intake serves all the cases, so a single request from any of them would show here.
    EXPECT_EQ(intake.request_count(), 0u);

    StartFixture f;
    f.dir.write("data/telemetry/telemetry-state.json", other_schema);
    f.start();
    // A state that cannot be used is left byte for byte as it was, unlike the opt-out, which
    // deletes the file. A program that knows that schema can still read it.
    EXPECT_EQ(read_file(f.state_path()), other_schema);

    // No local data folder at all.
    Telemetry telemetry;
    // Built by hand because the fixture always supplies a folder. The absent OS version is not
    // what fails this start: an earlier test starts without one.
    LogCapture log;
    TelemetrySettings settings;
    settings.env = env_of({});
    settings.local_data_folder = [] { return std::optional<std::filesystem::path>(); };
    settings.os_version = [] { return std::optional<NumericVersion>(); };
    settings.log = log.sink();
    init_setup_telemetry(telemetry, settings);
    EXPECT_FALSE(telemetry.handle());
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(init_failed_line)});
}

TEST(TelemetryStart, EngineDetectionUpdatesContextEnvironmentAndEvent) {
    StartFixture f;
    f.start();
    record_engine_detected(f.telemetry, commands::EngineStatus{.engine = engine::Engine::docker, .responding = true});
    EXPECT_EQ(telemetry_stack_environment(f.telemetry).at("ZEPHLIN_ENGINE"), "docker");
    // A detection that finds no engine replaces the earlier docker with "none"; the last result
    // counts, not the last success.
    record_engine_detected(f.telemetry, commands::EngineStatus{.engine = std::nullopt, .responding = false});
    EXPECT_EQ(telemetry_stack_environment(f.telemetry).at("ZEPHLIN_ENGINE"), "none");
    f.wait_for_threads();

    // Each event keeps the context from the moment it was recorded. The welcome still says None
    // after docker was found, and the docker event keeps Docker after the engine was gone again.
    const auto queue = f.state().queue;
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue[0].context.zephlin_engine, Engine::None);
    EXPECT_EQ(queue[1].data, (EventData{EngineDetected{Engine::Docker, true}}));
    EXPECT_EQ(queue[1].context.zephlin_engine, Engine::Docker);
    EXPECT_EQ(queue[2].data, (EventData{EngineDetected{Engine::None, false}}));
    EXPECT_EQ(queue[2].context.zephlin_engine, Engine::None);
}

TEST(TelemetryStart, SetupFailuresCarryTheLastViewedStep) {
    StartFixture f;
    f.start();
    // The caller gives just the error class; the step comes from the saved last step. No page
    // event has arrived yet, so this failure is filed under Welcome.
    record_setup_failed(f.telemetry, setup_error_class_for_step("install-engine"));
    record_page_setup_event(f.telemetry, nlohmann::json::parse(R"({"kind":"step_viewed","step":"model"})"));
    record_setup_failed(f.telemetry, setup_error_class_for_step("ports"));
    // Activation moves the last step to Install although no install page was viewed, so the
    // failure after it carries Install and not Model.
    save_setup_event(f.telemetry, Activated{});
    record_setup_failed(f.telemetry, setup_error_class_for_step("release"));
    f.wait_for_threads();
    EXPECT_EQ(f.queued(), (std::vector<EventData>{
                              StepViewed{Step::Welcome},
                              SetupFailed{Step::Welcome, SetupErrorClass::EngineInstallFailed},
                              StepViewed{Step::Model},
                              SetupFailed{Step::Model, SetupErrorClass::InvalidConfiguration},
                              Activated{},
                              SetupFailed{Step::Install, SetupErrorClass::Unknown},
                          }));
}

TEST(TelemetryStart, PageEventsTheCommandPassesOnOrDrops) {
    struct Case {
        std::string event;  // the `event` value as the page sent it
        bool saved;
    };
    // Key order is free, and a list with the kind first is accepted as well. Kinds such as
    // setup_failed or activated are refused even when well formed, because the program records
    // them itself. An unknown key, a kind in other capitals, a number or string of the wrong type,
    // or JSON wrapped in a string drops the whole event.
    const std::vector<Case> cases{
        {R"({"kind":"step_viewed","step":"install"})", true},
        {R"({"step":"account","kind":"step_viewed"})", true},
        {R"({"kind":"step_viewed","step":"ask"})", true},
        {R"({"kind":"harness_chosen","harness":"mastra"})", true},
        {R"({"kind":"model_chosen","provider":"none","credential_path":"api_key","custom_base_url":true})", true},
        {R"(["harness_chosen","langgraph"])", true},
        {R"({"kind":"setup_failed","step":"install","error_class":"unknown"})", false},
        {R"({"kind":"engine_detected","engine":"docker","responding":true})", false},
        {R"({"kind":"activated"})", false},
        {R"({"kind":"windows_stage","outcome":"ready"})", false},
        {R"({"kind":"Step_Viewed","step":"install"})", false},
        {R"({"kind":2,"step":"install"})", false},
        {R"({"kind":"step_viewed","step":"install","harness":"agno"})", false},
        {R"("{\"kind\":\"step_viewed\",\"step\":\"install\"}")", false},
        {R"({})", false},
        {R"(null)", false},
        {R"({"kind":"harness_chosen","harness":3})", false},
        {R"({"kind":"model_chosen","provider":"openai","credential_path":"api_key","custom_base_url":"false"})", false},
    };
    for (const auto& c : cases) {
        StartFixture f;
        f.start();
        record_page_setup_event(f.telemetry, nlohmann::json::parse(c.event));
        f.wait_for_threads();
        // The welcome from start() is always one of them: a saved page event makes two, a dropped
        // one leaves one. Dropping is silent, so the log stays empty either way.
        EXPECT_EQ(f.state().queue.size(), c.saved ? 2u : 1u) << c.event;
        EXPECT_TRUE(f.log.lines().empty()) << c.event;
    }
    // Only a real start activates, never the page's word.
    StartFixture f;
    f.start();
    record_page_setup_event(f.telemetry, nlohmann::json::parse(R"({"kind":"activated"})"));
    EXPECT_FALSE(f.state().activated);
}

TEST(TelemetryStart, QuitPersistsTheAbandonedStepOrSaysItIsRetained) {
    FakeIntake intake;
    {
        StartFixture f;
        f.env = {{"QUORVANTIS_TELEMETRY_URL", intake.url()}};
        f.start();
        persist_pending_telemetry(f.telemetry);
        EXPECT_TRUE(f.log.lines().empty());
        // Read without waiting for threads: the call above has to finish its delivery before it
        // returns, since the program is about to quit.
        const auto requests = intake.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_NE(requests[1].body.find(R"("properties":{"kind":"setup_abandoned","step":"welcome"})"),
                  std::string::npos);
        EXPECT_TRUE(f.state().queue.empty());
    }
    {
        // Nothing listens on this port, so both the welcome and the quit event fail to send.
        ClosedLoopbackPort closed;
        StartFixture f;
        f.env = {{"QUORVANTIS_TELEMETRY_URL", closed.url()}};
        f.start();
        persist_pending_telemetry(f.telemetry);
        // The log covers start and quit together. Two events are stuck, yet each line appears once
        // and in this order.
        EXPECT_EQ(f.log.lines(), (std::vector<std::string>{std::string(deferred_line), std::string(retained_line)}));
        EXPECT_EQ(f.queued(), (std::vector<EventData>{StepViewed{Step::Welcome}, SetupAbandoned{Step::Welcome}}));
    }
}

TEST(TelemetryStart, ASecondStartDoesNothing) {
    StartFixture f;
    f.start();
    const auto first = f.telemetry.handle();
    f.start();
    // The same handle means the running store was kept, and the queue of one shows that no second
    // welcome was saved.
    EXPECT_EQ(f.telemetry.handle(), first);
    EXPECT_EQ(f.state().queue.size(), 1u);
}

TEST(TelemetryStart, ProcessWideInstanceIsSilentUntilStarted) {
    EXPECT_EQ(&process_telemetry(), &process_telemetry());
    // Holds only while no other test in this process starts the shared instance, so tests that
    // need a start use a Telemetry of their own.
    ASSERT_FALSE(process_telemetry().handle());
    save_setup_event(StepViewed{Step::Install});
    record_setup_failed(SetupErrorClass::Unknown);
    record_engine_detected(commands::EngineStatus{});
    record_page_setup_event(nlohmann::json::parse(R"({"kind":"step_viewed","step":"install"})"));
    persist_pending_telemetry();
    EXPECT_TRUE(telemetry_stack_environment().empty());
}

// ---- operating-system version -------------------------------------------------------------------------------

TEST(TelemetryOsVersion, FirstDottedNumberOfTheBanner) {
    // The first run of two to four numbers joined by dots wins. Undotted numbers and dots with
    // blanks after them do not count. A run with five parts is skipped whole, so "1.2.3.4.5 then
    // 7.8" gives 7.8, and a part too large to hold discards its run, so 4.5 is found next. The
    // literal with raw bytes is split in two because a hex escape would otherwise take in the
    // digits that follow.
    const std::vector<std::pair<std::string, std::optional<NumericVersion>>> cases{
        {"\r\nMicrosoft Windows [Version 10.0.22631.4169]\r\n", version({10, 0, 22631, 4169})},
        {"Microsoft Windows [Version 10.0.19045.5011]", version({10, 0, 19045, 5011})},
        {"Build 22631 of 2024", std::nullopt},
        {"v. 1. 2 ..", std::nullopt},
        {"Version 6.1.7601 and 10.0.1", version({6, 1, 7601})},
        {"1.2.3.4.5 then 7.8", version({7, 8})},
        {"99999999999.1 4.5", version({4, 5})},
        {"\xff\xfe" "10.0\xc3", version({10, 0})},
        {"", std::nullopt},
    };
    for (const auto& [output, expected] : cases) EXPECT_EQ(parse_os_version_output(output), expected) << output;
}

TEST(TelemetryOsVersion, DetectedByTheVersionCommandOfTheSystemFolderOnly) {
    TempDir dir;
    // A Windows folder of its own per case: <name>/System32/cmd.
    auto windows_folder = [&](std::string_view name, std::string_view script) {
        auto path = dir.write(std::filesystem::path(name) / "System32" / "cmd", script);
        ::chmod(path.c_str(), 0755);
        return (dir / name).string();
    };
    // Exits with 3 unless called with exactly `/C ver`, so getting a version back also proves the
    // arguments.
    const std::string banner_script = "#!/bin/sh\n[ \"$1 $2\" = \"/C ver\" ] || exit 3\n"
                                      "printf '\\r\\nMicrosoft Windows [Version 10.0.22631.4169]\\r\\n'\n";
    const auto banner = windows_folder("banner", banner_script);
    // Prints a usable version but exits with 1: a failed command's output must not be used.
    const auto failing = windows_folder("failing", "#!/bin/sh\nprintf 'Version 10.0.1\\n'\nexit 1\n");
    // Succeeds, but 42 has no dot and so is no version.
    const auto silent = windows_folder("silent", "#!/bin/sh\nprintf 'no version here 42\\n'\n");
    std::filesystem::create_directories(dir / "empty" / "System32");
    const auto empty = (dir / "empty").string();
    const auto windows = fs::HostSystem::windows;
    EXPECT_EQ(detect_os_version(windows, env_of({{"SystemRoot", banner}})), version({10, 0, 22631, 4169}));
    EXPECT_EQ(detect_os_version(windows, env_of({{"windir", banner}})), version({10, 0, 22631, 4169}));
    // An empty SystemRoot counts as unset, and windir is tried next.
    EXPECT_EQ(detect_os_version(windows, env_of({{"SystemRoot", ""}, {"windir", banner}})), version({10, 0, 22631, 4169}));
    EXPECT_EQ(detect_os_version(windows, env_of({{"SystemRoot", failing}})), std::nullopt);
    EXPECT_EQ(detect_os_version(windows, env_of({{"SystemRoot", silent}})), std::nullopt);

    // A `cmd` on PATH is never the one that runs.
    ScopedEnv path("PATH", (std::filesystem::path(banner) / "System32").string());
    // The folder exists but holds no cmd, while PATH leads to one that works. Getting nothing
    // shows that PATH is not used as a fallback.
    EXPECT_EQ(detect_os_version(windows, env_of({{"SystemRoot", empty}})), std::nullopt);
    EXPECT_EQ(detect_os_version(windows, env_of({})), std::nullopt);
    // The same folder gave a version above; on another host system the command is not consulted.
    EXPECT_EQ(detect_os_version(fs::HostSystem::linux, env_of({{"SystemRoot", banner}})), std::nullopt);
    // Uses the real host and environment, so this expectation needs tests that run somewhere other
    // than Windows.
    EXPECT_EQ(detect_os_version(), std::nullopt);
}


// The start-up on its own thread: a caller that asks for the handle meanwhile waits for its end
// and sees what it made; a thread that cannot start leaves the start-up to the caller.
TEST(TelemetryStart, BackgroundStartUpHoldsHandleCallersUntilItEnds) {
    StartFixture f;
    // An empty address keeps the events and sends none.
    f.env = {{"QUORVANTIS_TELEMETRY_URL", ""}};
    // Holds the start-up inside its OS version callback until the test lets go. The future is
    // shared because the callback may be copied with the settings, and a plain future cannot be
    // copied.
    std::promise<void> release;
    auto released = release.get_future().share();
    auto settings = f.settings();
    settings.os_version = [released, os = f.os] {
        released.wait();
        return os;
    };
    std::thread start_up;
    std::string started_name;
    // Returning an empty success tells the caller that the thread took over the start-up. The
    // thread object is kept outside so that it can be joined before the fixture goes.
    init_setup_telemetry_in_background(f.telemetry, [&](std::string name, std::function<void()> body) -> std::expected<void, std::string> {
        started_name = name;
        start_up = std::thread(std::move(body));
        return {};
    }, settings);
    EXPECT_EQ(started_name, "zephlin-telemetry");
    // The async policy is needed: a deferred call would not start until get(), and wait_for()
    // would report deferred instead of timeout.
    auto asked = std::async(std::launch::async, [&f] { return f.telemetry.handle(); });
    EXPECT_EQ(asked.wait_for(100ms), std::future_status::timeout) << "the handle was given before the start-up ended";
    // Has to come before get(), or the test would wait for a handle that cannot be ready.
    release.set_value();
    ASSERT_NE(asked.get(), nullptr);
    start_up.join();
    f.wait_for_threads();
    EXPECT_EQ(f.queued(), (std::vector<EventData>{StepViewed{Step::Welcome}}));

    StartFixture inline_start;
    inline_start.env = f.env;
    // Refuses the thread and never runs the body it was given, so a handle afterwards proves that
    // the start-up ran without that thread.
    init_setup_telemetry_in_background(inline_start.telemetry, [](std::string, std::function<void()>) -> std::expected<void, std::string> {
        return std::unexpected("no threads here");
    }, inline_start.settings());
    EXPECT_NE(inline_start.telemetry.handle(), nullptr);
}

}  // namespace
}  // namespace zephlin::telemetry
