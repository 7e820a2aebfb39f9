/*
 * Checks the exact JSON text of the records, the names of the enumerations and the values and
 * error texts of the readers. Writer tests build records by hand, turn them into text with
 * `to_json_text` and pass name, actual and expected text to `expect_all`. Reader tests walk tables
 * in which a null `refusal` marks input that must be accepted. Texts are compared byte for byte,
 * so key order, spacing and the difference between null and a missing key are all part of what is
 * fixed here.
 */
#include "commands/records.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/json/reader.h"

namespace zephlin::commands {
namespace {

using json::to_json_text;
// The largest 64-bit value, 18446744073709551615, lies far beyond the integers a double holds
// exactly. Finding all its digits in the output shows that the number did not pass through
// floating point.
constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

// Both texts are computed while the list is being built, before the first comparison runs. `name`
// serves only to identify the case in a failure message.
struct Written {
    const char* name;
    std::string actual;
    std::string expected;
};

void expect_all(std::initializer_list<Written> cases) {
    // `EXPECT_EQ` records a mismatch and carries on, so one run reports every differing case in
    // the list.
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(Records, ProgressRecords) {
    // The records are filled by position, so the order of the struct members matters to these
    // tests. Here 10 is `bytes`, 20 is `size`, and the omitted `awaiting_engine` keeps its default
    // false, which leaves its key out.
    const PullingImage sized{"ghcr.io/q/server:1", 10, 20};
    // The two images cover opposite cases: the first has a size and is not waiting, the second has
    // no size and is waiting. One output thus shows both optional keys present and absent.
    const DownloadProgress with_rate{1, 3, u64_max, 512, {sized, PullingImage{"db", 0, std::nullopt, true}}};
    expect_all({
        {"bare step", to_json_text(SetupStep{"engine", true, "", false, std::nullopt, std::nullopt}),
         R"({"step":"engine","ok":true,"detail":"","running":false})"},
        {"step with downloads",
         to_json_text(SetupStep{"images", false, "Pulling\n\x1b[K", true, 0, with_rate}),
         R"({"step":"images","ok":false,"detail":"Pulling\n\u001b[K","running":true,"downloadBytes":0,)"
         R"("downloads":{"done":1,"total":3,"bytes":18446744073709551615,"bytesPerSecond":512,)"
         R"("pulling":[{"name":"ghcr.io/q/server:1","bytes":10,"size":20},{"name":"db","bytes":0,"awaitingEngine":true}]}})"},
        {"left-out field before a present one",
         to_json_text(SetupStep{"images", true, "", true, std::nullopt, DownloadProgress{}}),
         R"({"step":"images","ok":true,"detail":"","running":true,)"
         R"("downloads":{"done":0,"total":0,"bytes":0,"pulling":[]}})"},
        {"download without rate or images", to_json_text(DownloadProgress{0, 0, 0, std::nullopt, {}}),
         R"({"done":0,"total":0,"bytes":0,"pulling":[]})"},
        {"empty quit progress", to_json_text(QuitProgress{0, {}}), R"({"seq":0,"steps":[]})"},
        {"quit progress",
         to_json_text(QuitProgress{7, {SetupStep{"stop-zephlin", true, "a/b", true},
                                       SetupStep{"stop-intelligence", true, "Zo\xc3\xab", false}}}),
         "{\"seq\":7,\"steps\":[{\"step\":\"stop-zephlin\",\"ok\":true,\"detail\":\"a/b\",\"running\":true},"
         "{\"step\":\"stop-intelligence\",\"ok\":true,\"detail\":\"Zo\xc3\xab\",\"running\":false}]}"},
    });
}

TEST(Records, StatusAndEngineRecords) {
    DesktopStatus empty;
    // The source text holds single backslashes after C++ escaping. The raw expected text shows two
    // for each, because JSON escapes them again.
    empty.root = "C:\\Users\\me\\Zephlin";
    empty.version = "0.3.2";
    empty.build = "b";
    // The copy is taken after root, version and build are set, so both records share those three
    // values and the lines below change only the rest.
    DesktopStatus full = empty;
    full.zephlin_running = true;
    full.zephlin_held = true;
    full.processes = {{"zephlin-desktop", 1024}};
    // A container without a memory figure must still be listed, with `"memoryBytes":null`.
    full.containers = {{"server", std::nullopt}};
    full.intelligence_stack = "stack-1";
    full.intelligence_containers = {{"gateway", u64_max}};
    full.engine = engine::Engine::podman;
    // 65535 is the largest value a 16-bit port can hold.
    full.app_port = 65535;

    // Besides the two records, this list fixes how values look as a whole answer: a blocker is a
    // bare quoted name, and an empty optional is the text `null`. The last case joins two complete
    // answers, which is why two quoted names stand side by side. A default runtime is written as
    // docker with a null connection.
    expect_all({
        {"status without engine or port", to_json_text(empty),
         R"({"zephlinRunning":false,"zephlinHeld":false,"processes":[],"containers":[],)"
         R"("intelligenceStack":null,"intelligenceContainers":[],"engine":null,)"
         R"("root":"C:\\Users\\me\\Zephlin","appPort":null,"version":"0.3.2","build":"b"})"},
        {"full status", to_json_text(full),
         R"({"zephlinRunning":true,"zephlinHeld":true,"processes":[{"name":"zephlin-desktop","memoryBytes":1024}],)"
         R"("containers":[{"name":"server","memoryBytes":null}],"intelligenceStack":"stack-1",)"
         R"("intelligenceContainers":[{"name":"gateway","memoryBytes":18446744073709551615}],"engine":"podman",)"
         R"("root":"C:\\Users\\me\\Zephlin","appPort":65535,"version":"0.3.2","build":"b"})"},
        {"nothing found", to_json_text(EngineStatus{std::nullopt, std::nullopt, false, std::nullopt, "No container engine yet."}),
         R"({"engine":null,"address":null,"responding":false,"engine_socket":null,"detail":"No container engine yet."})"},
        {"engine with connection",
         to_json_text(EngineStatus{engine::Engine::podman,
                                   engine::ContainerRuntime{.engine = engine::Engine::podman, .connection = "zephlin"},
                                   true, "npipe:////./pipe/podman", ""}),
         R"({"engine":"podman","address":{"engine":"podman","connection":"zephlin"},"responding":true,)"
         R"("engine_socket":"npipe:////./pipe/podman","detail":""})"},
        {"runtime without connection", to_json_text(engine::ContainerRuntime{}), R"({"engine":"docker","connection":null})"},
        {"blocker answer", to_json_text(std::optional<Blocker>{Blocker::virtualization_disabled}), R"("virtualization-disabled")"},
        {"no blocker", to_json_text(std::optional<Blocker>{}), "null"},
        {"fix outcomes", to_json_text(WindowsFixOutcome::restart_needed) + to_json_text(WindowsFixOutcome::done),
         R"("restart-needed""done")"},
    });
}

TEST(Records, UpgradeUpdateProviderAndOAuthRecords) {
    // The quotes inside the sentence have to come out escaped once the notice is nested in the
    // outcome. Its detail is not set here and is expected as null.
    Problem notice = make_problem("Zephlin started, but \"x\" failed.");
    notice.connection = ProblemConnection::model;
    // Where a record has optional members, cases with and without them stand in the same list, so
    // null is checked beside a real value. The provider case passes all four login kinds and so
    // also fixes that their order is kept.
    expect_all({
        {"upgrade due", to_json_text(UpgradeDue{"0.3.1", "0.3.2"}), R"({"from":"0.3.1","to":"0.3.2"})"},
        {"no upgrade due", to_json_text(std::optional<UpgradeDue>{}), "null"},
        {"outcome without notice", to_json_text(UpgradeOutcome{"a", "b", true, std::nullopt}),
         R"({"from":"a","to":"b","moved":true,"notice":null})"},
        {"outcome with notice", to_json_text(UpgradeOutcome{"a", "b", false, notice}),
         R"({"from":"a","to":"b","moved":false,"notice":{"said":"Zephlin started, but \"x\" failed.",)"
         R"("detail":null,"connection":"model"}})"},
        {"no offer", to_json_text(UpdateOffer{std::nullopt, "0.3.2", std::nullopt}),
         R"({"version":null,"current":"0.3.2","installing":null})"},
        {"offer installing", to_json_text(UpdateOffer{"0.4.0", "0.3.2", UpdateProgress{5, std::nullopt, false}}),
         R"({"version":"0.4.0","current":"0.3.2","installing":{"downloaded":5,"total":null,"restarting":false}})"},
        {"progress with total", to_json_text(UpdateProgress{u64_max, u64_max, true}),
         R"({"downloaded":18446744073709551615,"total":18446744073709551615,"restarting":true})"},
        {"shell update", to_json_text(ShellUpdateStatus{false, false, std::nullopt, "Not configured."}),
         R"({"configured":false,"available":false,"version":null,"detail":"Not configured."})"},
        {"provider without mark or caution", to_json_text(ProviderOption{"local", "Local", "s", {}, std::nullopt, std::nullopt}),
         R"({"id":"local","name":"Local","summary":"s","logins":[],"mark":null,"caution":null})"},
        {"provider",
         to_json_text(ProviderOption{"openai", "OpenAI", "GPT",
                                     {LoginKind::plan, LoginKind::api_key, LoginKind::endpoint, LoginKind::oauth},
                                     "openai", Caution{"Careful.", "https://example.test/help"}}),
         R"({"id":"openai","name":"OpenAI","summary":"GPT","logins":["plan","api-key","endpoint","oauth"],)"
         R"("mark":"openai","caution":{"says":"Careful.","reads_more_at":"https://example.test/help"}})"},
        {"oauth without user code", to_json_text(OAuthStart{"a1", "https://x/y?z=1", std::nullopt}),
         R"({"attemptId":"a1","url":"https://x/y?z=1","userCode":null})"},
        {"oauth device code", to_json_text(OAuthStart{"a1", "u", "ABCD-1234"}),
         R"({"attemptId":"a1","url":"u","userCode":"ABCD-1234"})"},
    });
}

TEST(Records, SavedSetup) {
    // Left at its defaults to show the smallest setup: the `values` and `saved` objects are
    // written even when nothing is in them, while `launch`, `installation` and `localEval` have no
    // key.
    SavedSetup bare;
    SavedSetup full;
    // Given in the order b, a, B and expected as B, a, b: the map sorts by byte value, where `B`
    // is 0x42, `a` is 0x61 and `b` is 0x62.
    full.values = {{"b", "2"}, {"a", "1"}, {"B", "3"}};
    full.saved.model_api_keys = {true, false, std::nullopt};
    // The positions are openai, anthropic, google, xai. The first empty value must show as null
    // and the third must disappear, while the false at the end is still written.
    full.saved.model_sessions = {std::nullopt, true, std::nullopt, false};
    full.saved.model = ModelIntent::chat_gpt_plan;
    full.launch = Launch{HarnessChoice{"langgraph", std::nullopt}};
    // A launch that is present but holds no choice. It has to appear as `{"harness":null}`, in
    // contrast to the bare setup, which has no `installation` key.
    full.installation = Launch{};
    full.auto_start = true;
    full.local_eval = LocalEvalSummary{"stack-1", LocalEvalOwnership::shared, LocalEvalPhase::provider_validated, true};
    expect_all({
        {"bare", to_json_text(bare),
         R"({"values":{},"saved":{"modelApiKeys":{"openai":null,"anthropic":null,"compatible":null},)"
         R"("modelSessions":{"openai":null,"anthropic":null},"model":null},"autoStart":false})"},
        {"full", to_json_text(full),
         R"({"values":{"B":"3","a":"1","b":"2"},"saved":{"modelApiKeys":{"openai":true,"anthropic":false,)"
         R"("compatible":null},"modelSessions":{"openai":null,"anthropic":true,"xai":false},"model":"chat-gpt-plan"},)"
         R"("launch":{"harness":{"id":"langgraph","agentUrl":null}},"installation":{"harness":null},"autoStart":true,)"
         R"("localEval":{"stack":"stack-1","ownership":"shared","phase":"provider-validated","connected":true}})"},
        {"sessions with google", to_json_text(SavedSessionFlags{false, false, true, std::nullopt}),
         R"({"openai":false,"anthropic":false,"google":true})"},
    });
}

TEST(Records, EnumerationNames) {
    // Casts the numbers from 0 to `last` and joins the names. This relies on the enumerators being
    // numbered from 0 without gaps, in declaration order. `last` is written by hand at each call,
    // so it has to grow with the enumeration for a new name to be covered.
    const auto joined = [](auto name_of, int last) {
        std::string out;
        // The name functions return a `std::string_view`, which is turned into a string before the
        // space is added. Each name gets a space after it, hence the trailing space in the
        // expected texts.
        for (int i = 0; i <= last; ++i) out += std::string(name_of(i)) + " ";
        return out;
    };
    using E = engine::Engine;
    EXPECT_EQ(joined([](int i) { return engine::engine_name(static_cast<E>(i)); }, 1), "docker podman ");
    EXPECT_EQ(joined([](int i) { return problem_connection_name(static_cast<ProblemConnection>(i)); }, 2),
              "model intelligence installation ");
    EXPECT_EQ(joined([](int i) { return windows_fix_outcome_name(static_cast<WindowsFixOutcome>(i)); }, 1),
              "restart-needed done ");
    EXPECT_EQ(joined([](int i) { return login_kind_name(static_cast<LoginKind>(i)); }, 3),
              "plan api-key endpoint oauth ");
    EXPECT_EQ(joined([](int i) { return cleanup_failure_name(static_cast<CleanupFailure>(i)); }, 1),
              "host-processes containers ");
    EXPECT_EQ(joined([](int i) { return local_eval_ownership_name(static_cast<LocalEvalOwnership>(i)); }, 1),
              "created shared ");
    EXPECT_EQ(joined([](int i) { return local_eval_phase_name(static_cast<LocalEvalPhase>(i)); }, 3),
              "installed app-opened signed-in provider-validated ");
    EXPECT_EQ(joined([](int i) { return model_intent_name(static_cast<ModelIntent>(i)); }, 6),
              "open-ai-api-key anthropic-api-key claude-plan chat-gpt-plan compatible-endpoint google-oauth xai-oauth ");
    // What is written reads back.
    for (int i = 0; i <= 6; ++i) {
        const auto intent = static_cast<ModelIntent>(i);
        // The writer's output is fed straight to the reader, so a name that only one direction
        // knows would fail. Comparing the result with a plain value is equal only if reading
        // succeeded.
        EXPECT_EQ(json::read_text_as<ModelIntent>(to_json_text(intent)), intent);
    }
    // The object form is accepted on reading although the writer does not produce it.
    EXPECT_EQ(json::read_text_as<LocalEvalPhase>(R"({"signed-in":null})"), LocalEvalPhase::signed_in);
    EXPECT_EQ(json::read_text_as<LocalEvalOwnership>(R"("shared")"), LocalEvalOwnership::shared);
}

TEST(Records, EngineReadsExactLowerCaseName) {
    EXPECT_EQ(json::read_text_as<engine::Engine>(R"("podman")"), engine::Engine::podman);
    // White space around the value and inside the object makes no difference.
    EXPECT_EQ(json::read_text_as<engine::Engine>(" { \"podman\" : null } "), engine::Engine::podman);
    // `read_engine` takes the bare name, without the JSON quotes that `read_text_as` needs.
    EXPECT_EQ(engine::read_engine("docker"), engine::Engine::docker);
    auto capital = json::read_text_as<engine::Engine>(R"("Docker")");
    // Has to be a fatal check: asking for the error of a result that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(capital);
    EXPECT_EQ(capital.error(), "unknown variant `Docker`, expected one of `docker`, `podman`");
}

TEST(Records, ReadFailure) {
    // An empty `failure` has two readings. With a null `refusal` it means that reading succeeded
    // and found no failure; otherwise it is only a filler that is not compared.
    struct Case { const char* text; std::optional<Failure> failure; const char* refusal; };
    // Refusals with a line and column come from parsing, those without from matching the parsed
    // value against the shape. Columns count from 1: in `null x` the `x` is character 6, and in
    // the repeated-key text the second `"code"` ends at character 39. Empty input is reported at
    // column 0. The array cases cover one element too few and one too many, which give different
    // texts.
    const Case cases[] = {
        {"null", std::nullopt, nullptr},
        {" \t\r\n null \n", std::nullopt, nullptr},
        {R"({"connection":"model","code":"provider_authentication_failed"})",
         Failure{"model", "provider_authentication_failed"}, nullptr},
        {R"(["intelligence","intelligence_authentication_failed"])",
         Failure{"intelligence", "intelligence_authentication_failed"}, nullptr},
        {"nul", std::nullopt, "invalid literal at line 1 column 3"},
        {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
        {"null x", std::nullopt, "trailing characters at line 1 column 6"},
        {R"({"connection":"model","code":"a","code":"b"})", std::nullopt, "duplicate field `code` at line 1 column 39"},
        {R"({"connection":"model"})", std::nullopt, "missing field `code`"},
        {R"({"connection":"model","code":"c","hint":"h"})", std::nullopt,
         "unknown field `hint`, expected one of `connection`, `code`"},
        {R"({"connection":1,"code":"c"})", std::nullopt, "invalid type: integer `1`, expected a string"},
        {R"({"connection":null,"code":"c"})", std::nullopt, "invalid type: null, expected a string"},
        {R"(["model"])", std::nullopt, "invalid length 1, expected struct Failure with 2 elements"},
        {R"(["model","c","d"])", std::nullopt, "invalid length 3, expected fewer elements in array"},
        {R"("model")", std::nullopt, "invalid type: string \"model\", expected struct Failure"},
        {R"(false)", std::nullopt, "invalid type: boolean `false`, expected struct Failure"},
    };
    for (const auto& c : cases) {
        auto read = read_failure(c.text);
        if (c.refusal) {
            // A failing `ASSERT` leaves the whole test, so the cases after it are not run. It
            // guards the access to the error on the next line.
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error(), c.refusal) << c.text;
        } else {
            // The error is streamed only when the assertion fails, which is just when the result
            // holds one.
            ASSERT_TRUE(read) << c.text << ": " << read.error();
            // Dereferencing strips only the outer result. What is compared is an optional, so an
            // expected "no failure" matches an empty one and not a `Failure` with empty texts.
            EXPECT_EQ(*read, c.failure) << c.text;
        }
    }
}

TEST(Records, CleanupFailureReadsAloneAndInAList) {
    // A case without a `refusal` must set `value`, since the loop dereferences it.
    struct Case { const char* text; std::optional<CleanupFailure> value; const char* refusal; };
    // The refusals cover different stages: a known name with something other than null beside it,
    // an unknown name in both forms, and a value that is neither text nor object. An unknown name
    // gives the same message in either form.
    const Case cases[] = {
        {R"("host-processes")", CleanupFailure::host_processes, nullptr},
        {R"({"containers":null})", CleanupFailure::containers, nullptr},
        {R"({"containers":"x"})", std::nullopt, "invalid type: string \"x\", expected null"},
        {R"("processes")", std::nullopt, "unknown variant `processes`, expected one of `host-processes`, `containers`"},
        {R"({"processes":null})", std::nullopt,
         "unknown variant `processes`, expected one of `host-processes`, `containers`"},
        {R"(7)", std::nullopt, "invalid type: integer `7`, expected a string or a map with a single key"},
    };
    for (const auto& c : cases) {
        auto value = json::parse_strict(c.text);
        // Every text in the table is valid JSON. Checking that first makes sure that a refusal
        // below comes from `read_cleanup_failure` and not from the parser.
        ASSERT_TRUE(value) << c.text;
        auto read = read_cleanup_failure(*value);
        if (c.refusal) {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error(), c.refusal) << c.text;
        } else {
            ASSERT_TRUE(read) << c.text << ": " << read.error();
            EXPECT_EQ(*read, *c.value) << c.text;
        }
    }

    // The two accepted forms are mixed in one list, and this goes through the tagged
    // `read_json_value` overload for the elements.
    auto list = json::read_text_as<std::vector<CleanupFailure>>(R"(["containers",{"host-processes":null}])");
    ASSERT_TRUE(list) << list.error();
    // The extra parentheses keep the preprocessor from splitting the macro arguments at the comma
    // inside the braces.
    EXPECT_EQ(*list, (std::vector<CleanupFailure>{CleanupFailure::containers, CleanupFailure::host_processes}));
    // Writing uses plain names throughout, so the object form of the second item does not survive
    // a round trip.
    EXPECT_EQ(to_json_text(*list), R"(["containers","host-processes"])");
    // One bad item refuses the whole list, even though the first item is valid. The message is
    // that of the item alone and gives no position in the list.
    auto bad_item = json::read_text_as<std::vector<CleanupFailure>>(R"(["containers",{"containers":true}])");
    ASSERT_FALSE(bad_item);
    EXPECT_EQ(bad_item.error(), "invalid type: boolean `true`, expected null");
}

}  // namespace
}  // namespace zephlin::commands
