/*
 * Pins the exact text that telemetry events take when they are stored, read back and sent. Most
 * tests are tables: a row holds an input and the wanted text, value or refusal, and a loop runs
 * the rows through a writer, a reader or both. The order follows the build-up of an event, from
 * enumeration names through payload, version and context to the whole event, the queue and the
 * intake envelope. sample_event and sample_context supply fixed values that later tests copy and
 * alter, so no test depends on another having run.
 */
#include "telemetry/events.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "telemetry/test_helpers.h"

namespace zephlin::telemetry {
namespace {

using test::sample_context;
using test::version;

// ---- enumerations --------------------------------------------------------------------------------------

template <class E>
void expect_names(const std::vector<std::string_view>& expected) {
    // The calls below share these lines, so a failure is labelled with the first name of its list.
    // front() needs a list that is not empty.
    SCOPED_TRACE(std::string(expected.front()));
    // A wrong count ends this call before the loop casts positions to values that may not exist.
    // In a helper an ASSERT returns from the helper alone, so the caller still checks its next
    // enumeration.
    ASSERT_EQ(enum_names(std::type_identity<E>{}).size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Takes for granted that the enumerators count up from 0 without gaps. Position 1 of the
        // Step list must therefore be "harness", and swapping two enumerators fails here even
        // though both names still exist.
        const auto value = static_cast<E>(i);
        EXPECT_EQ(value_name(value), expected[i]);
        // The written form is the name as a bare JSON string, quotes included. Reading the same
        // name back afterwards shows that writer and reader agree on it.
        EXPECT_EQ(json::to_json_text(value), fmt::format("\"{}\"", expected[i]));
        auto read = json::read_as<E>(nlohmann::json(expected[i]));
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, value);
    }
}

// The lists are complete and ordered, so a new enumerator needs its name added here at the same
// position, or the count check fails.
TEST(TelemetryEnumerations, EveryValueHasItsNameInDeclarationOrder) {
    expect_names<Step>({"welcome", "harness", "install", "account", "model", "connect", "ask"});
    expect_names<Harness>({"crewai", "llamaindex", "agno", "langgraph", "google_adk", "pydantic_ai",
                           "microsoft_agent_framework", "claude_agent_sdk", "strands", "ag2", "langroid", "mastra",
                           "byo_url"});
    expect_names<Provider>({"openai", "anthropic", "google", "xai", "compatible", "none"});
    expect_names<CredentialPath>({"subscription", "api_key", "oauth", "none"});
    expect_names<Engine>({"docker", "podman", "none"});
    expect_names<EngineInstallOutcome>({"success", "failure"});
    expect_names<Outcome>({"success", "failure"});
    expect_names<WindowsStageOutcome>({"ready", "wsl_absent", "wsl_one", "wsl_no_kernel",
                                       "virtual_machine_platform_disabled", "virtualization_disabled",
                                       "nested_virtualization_unavailable", "not_administrator", "check_failed"});
    expect_names<SetupErrorClass>({"engine_unavailable", "engine_install_failed", "image_pull_failed",
                                   "invalid_configuration", "network_unavailable", "permission_denied", "unknown"});
    expect_names<TelemetryDistribution>({"desktop"});
    expect_names<RuntimeEnv>({"development", "production", "test"});
    expect_names<Platform>({"windows", "macos", "linux", "other"});
    expect_names<Arch>({"x86_64", "aarch64", "other"});
}

template <class E>
bool refused(const nlohmann::json& value) {
    // The json parameter lets a call pass a string, a number, nullptr or an object directly. The
    // error text is dropped, since these checks ask just whether the value was read.
    return !json::read_as<E>(value).has_value();
}

TEST(TelemetryEnumerations, OnlyExactNamesAreRead) {
    // Other letter case, white space, a hyphen for the underscore, another list's name, an index.
    EXPECT_TRUE(refused<Engine>("Docker"));
    EXPECT_TRUE(refused<CredentialPath>("api-key"));
    EXPECT_TRUE(refused<Provider>(" none"));
    EXPECT_TRUE(refused<EngineInstallOutcome>("ok"));
    EXPECT_TRUE(refused<TelemetryDistribution>("server"));
    EXPECT_TRUE(refused<Platform>("Windows"));
    EXPECT_TRUE(refused<Step>("harness_chosen"));
    // 3 is the position of langgraph in the list above, yet a number is refused: stored data must
    // not depend on declaration order.
    EXPECT_TRUE(refused<Harness>(3));
    EXPECT_TRUE(refused<Harness>("google-adk"));
    EXPECT_TRUE(refused<Step>(nullptr));
    // In the object form the name is the key and its value must be null. The 1 makes this one
    // fail, while the same object with null is read below.
    EXPECT_TRUE(refused<Step>(nlohmann::json::object({{"welcome", 1}})));
    // The one-entry object form every enumeration reader of the program takes.
    EXPECT_FALSE(refused<Step>(nlohmann::json::object({{"welcome", nullptr}})));
    // `none` of three lists is each its own list's value.
    EXPECT_EQ(*json::read_as<Provider>("none"), Provider::None);
    EXPECT_EQ(*json::read_as<CredentialPath>("none"), CredentialPath::None);
    EXPECT_EQ(*json::read_as<Engine>("none"), Engine::None);
}

TEST(TelemetryEnumerations, FailedStepIdsAndBlockersMapToTheirValues) {
    // Matching is exact, so "Engine" with a capital and "env " with a trailing space fall through
    // to Unknown like the empty id. An id that is not recognised still gives a class, so the
    // caller has a value to record in any case.
    const std::vector<std::pair<std::string_view, SetupErrorClass>> steps{
        {"engine", SetupErrorClass::EngineUnavailable},
        {"create-machine", SetupErrorClass::EngineUnavailable},
        {"start-machine", SetupErrorClass::EngineUnavailable},
        {"health-gate", SetupErrorClass::EngineUnavailable},
        {"install-engine", SetupErrorClass::EngineInstallFailed},
        {"env", SetupErrorClass::InvalidConfiguration},
        {"ports", SetupErrorClass::InvalidConfiguration},
        {"release", SetupErrorClass::Unknown},
        {"deployment", SetupErrorClass::Unknown},
        {"services", SetupErrorClass::Unknown},
        {"Engine", SetupErrorClass::Unknown},
        {"env ", SetupErrorClass::Unknown},
        {"images", SetupErrorClass::Unknown},
        {"", SetupErrorClass::Unknown},
    };
    for (const auto& [id, expected] : steps) EXPECT_EQ(setup_error_class_for_step(id), expected) << id;

    // Blocker ids are hyphenated while the outcome names are underscored, so "wsl_absent" is not
    // taken for "wsl-absent". Unlike the step ids there is no catch-all: an id without a match
    // gives nullopt. That includes "ready" and "check-failed", although the outcome list has
    // values for both.
    const std::vector<std::pair<std::string_view, std::optional<WindowsStageOutcome>>> blockers{
        {"wsl-absent", WindowsStageOutcome::WslAbsent},
        {"wsl-one", WindowsStageOutcome::WslOne},
        {"wsl-no-kernel", WindowsStageOutcome::WslNoKernel},
        {"virtual-machine-platform-disabled", WindowsStageOutcome::VirtualMachinePlatformDisabled},
        {"virtualization-disabled", WindowsStageOutcome::VirtualizationDisabled},
        {"nested-virtualization-unavailable", WindowsStageOutcome::NestedVirtualizationUnavailable},
        {"not-administrator", WindowsStageOutcome::NotAdministrator},
        {"wsl_absent", std::nullopt},
        {"ready", std::nullopt},
        {"check-failed", std::nullopt},
    };
    for (const auto& [blocker, expected] : blockers) {
        EXPECT_EQ(windows_stage_outcome_for_blocker(blocker), expected) << blocker;
    }
}

// ---- setup event payload -------------------------------------------------------------------------------

TEST(TelemetryEventData, StoredAndDeliveredFormsOfEveryKind) {
    // The two texts hold the same members and differ at most in their order. For harness_chosen
    // the stored form starts with kind, while the delivered form starts with harness, because h
    // sorts before k.
    struct Case {
        EventData data;
        std::string stored;     // compact, kind first, declaration order
        std::string delivered;  // generic value, keys in byte order
        std::string_view name;
    };
    // The ten kinds have a row each, and image_pull has a second one for a pull without a byte
    // count. Its bytes member is then written as null instead of being left out.
    const std::vector<Case> cases{
        {StepViewed{Step::Harness}, R"({"kind":"step_viewed","step":"harness"})",
         R"({"kind":"step_viewed","step":"harness"})", "oss.desktop.step_viewed"},
        {HarnessChosen{Harness::Langgraph}, R"({"kind":"harness_chosen","harness":"langgraph"})",
         R"({"harness":"langgraph","kind":"harness_chosen"})", "oss.desktop.harness_chosen"},
        {ModelChosen{Provider::Compatible, CredentialPath::None, true},
         R"({"kind":"model_chosen","provider":"compatible","credential_path":"none","custom_base_url":true})",
         R"({"credential_path":"none","custom_base_url":true,"kind":"model_chosen","provider":"compatible"})",
         "oss.desktop.model_chosen"},
        {EngineDetected{Engine::Podman, false}, R"({"kind":"engine_detected","engine":"podman","responding":false})",
         R"({"engine":"podman","kind":"engine_detected","responding":false})", "oss.desktop.engine_detected"},
        {EngineInstalled{Engine::Podman, EngineInstallOutcome::Failure},
         R"({"kind":"engine_installed","engine":"podman","outcome":"failure"})",
         R"({"engine":"podman","kind":"engine_installed","outcome":"failure"})", "oss.desktop.engine_installed"},
        {WindowsStage{WindowsStageOutcome::WslNoKernel}, R"({"kind":"windows_stage","outcome":"wsl_no_kernel"})",
         R"({"kind":"windows_stage","outcome":"wsl_no_kernel"})", "oss.desktop.windows_stage"},
        {ImagePull{Outcome::Success, 1200, 987654321},
         R"({"kind":"image_pull","outcome":"success","duration_ms":1200,"bytes":987654321})",
         R"({"bytes":987654321,"duration_ms":1200,"kind":"image_pull","outcome":"success"})",
         "oss.desktop.image_pull"},
        {ImagePull{Outcome::Failure, 0, std::nullopt},
         R"({"kind":"image_pull","outcome":"failure","duration_ms":0,"bytes":null})",
         R"({"bytes":null,"duration_ms":0,"kind":"image_pull","outcome":"failure"})", "oss.desktop.image_pull"},
        {SetupFailed{Step::Install, SetupErrorClass::EngineInstallFailed},
         R"({"kind":"setup_failed","step":"install","error_class":"engine_install_failed"})",
         R"({"error_class":"engine_install_failed","kind":"setup_failed","step":"install"})",
         "oss.desktop.setup_failed"},
        {Activated{}, R"({"kind":"activated"})", R"({"kind":"activated"})", "oss.desktop.activated"},
        {SetupAbandoned{Step::Account}, R"({"kind":"setup_abandoned","step":"account"})",
         R"({"kind":"setup_abandoned","step":"account"})", "oss.desktop.setup_abandoned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(json::to_json_text(c.data), c.stored);
        // nlohmann's default object keeps its keys sorted, so dump() gives byte order whatever
        // order the members were added in.
        EXPECT_EQ(event_data_to_json_value(c.data).dump(), c.delivered);
        EXPECT_EQ(event_name_for_kind(c.data), c.name);
        // Reading the stored text back must give an equal value, so nothing is lost when a payload
        // is kept and loaded again.
        auto back = read_event_data_text(c.stored);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, c.data);
    }
}

TEST(TelemetryEventData, ReaderAcceptsTheseShapes) {
    // These rows fix how lenient the reader is. The kind may stand after the fields, and activated
    // ignores members it does not know. For bytes, a missing member and null both read as nullopt,
    // while 0 stays a real count of 0. The duration 18446744073709551615 is the largest 64-bit
    // value and is still accepted. In the array form the kind comes first and its field follows.
    const std::vector<std::pair<std::string, EventData>> cases{
        {R"({"step":"install","kind":"step_viewed"})", StepViewed{Step::Install}},
        {R"({"kind":"step_viewed","step":"ask"})", StepViewed{Step::Ask}},
        {R"({"kind":"activated","step":"welcome","extra":[1,{"x":null}]})", Activated{}},
        {R"({"kind":"image_pull","outcome":"success","duration_ms":5})", ImagePull{Outcome::Success, 5, std::nullopt}},
        {R"({"kind":"image_pull","outcome":"success","duration_ms":5,"bytes":null})",
         ImagePull{Outcome::Success, 5, std::nullopt}},
        {R"({"kind":"image_pull","outcome":"success","duration_ms":5,"bytes":0})", ImagePull{Outcome::Success, 5, 0}},
        {R"({"kind":"image_pull","outcome":"failure","duration_ms":18446744073709551615,"bytes":1})",
         ImagePull{Outcome::Failure, std::numeric_limits<std::uint64_t>::max(), 1}},
        {R"({"kind":"model_chosen","provider":"none","credential_path":"none","custom_base_url":false})",
         ModelChosen{Provider::None, CredentialPath::None, false}},
        {R"({"kind":"engine_detected","engine":"none","responding":true})", EngineDetected{Engine::None, true}},
        {R"({"kind":"step_viewed","step":{"model":null}})", StepViewed{Step::Model}},
        {R"(["harness_chosen","byo_url"])", HarnessChosen{Harness::ByoUrl}},
        {R"(["activated"])", Activated{}},
        {R"( { "kind" : "setup_abandoned" , "step" : "connect" } )", SetupAbandoned{Step::Connect}},
    };
    for (const auto& [text, expected] : cases) {
        auto read = read_event_data_text(text);
        ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
        // Comparing whole payloads also compares the optional inside, so a reader that turned a
        // missing byte count into 0 would fail here.
        EXPECT_EQ(*read, expected) << text;
    }
}

TEST(TelemetryEventData, ReaderRefusesTheseShapes) {
    // Some rows look close to valid. A JSON string that contains an event is not unpacked. 1200.0
    // and 1e3 are whole in value but not written as integers, and 18446744073709551616 is one more
    // than the largest count accepted above. ["activated",1] is refused although the object form
    // of activated tolerates additional members.
    const std::vector<std::string> cases{
        // not an object, no kind, kind of the wrong form or outside the ten
        "null", "true", "5", R"("step_viewed")", R"("{\"kind\":\"activated\"}")", "{}", "[]",
        R"({"step":"welcome"})", R"({"kind":"Step_Viewed","step":"welcome"})", R"({"kind":0,"step":"welcome"})",
        R"({"kind":{"step_viewed":null},"step":"welcome"})", R"({"kind":"page_opened"})", R"({"kind":null})",
        // repeated kind or field (the text parser refuses them)
        R"({"kind":"step_viewed","kind":"step_viewed","step":"welcome"})",
        R"({"kind":"step_viewed","step":"welcome","step":"install"})",
        // a member that is no field of the kind, a missing field, a null field
        R"({"kind":"step_viewed","step":"welcome","harness":"agno"})", R"({"kind":"step_viewed"})",
        R"({"kind":"step_viewed","step":null})", R"({"kind":"model_chosen","provider":"openai","credential_path":"oauth"})",
        R"({"kind":"setup_abandoned","step":"welcome","Step":"welcome"})",
        // enumerations: other list, letter case, hyphens, numbers
        R"({"kind":"harness_chosen","harness":3})", R"({"kind":"setup_failed","step":"install","error_class":"Unknown"})",
        R"({"kind":"windows_stage","outcome":"wsl-absent"})", R"({"kind":"engine_installed","engine":"podman","outcome":"ok"})",
        R"({"kind":"image_pull","outcome":"ready","duration_ms":1})",
        // flags are true or false only
        R"({"kind":"model_chosen","provider":"openai","credential_path":"api_key","custom_base_url":"false"})",
        R"({"kind":"model_chosen","provider":"openai","credential_path":"api_key","custom_base_url":0})",
        R"({"kind":"model_chosen","provider":"openai","credential_path":"api_key","custom_base_url":null})",
        R"({"kind":"engine_detected","engine":"docker","responding":"true"})",
        R"({"kind":"engine_detected","engine":"docker","responding":1})",
        // counts are JSON integers from 0 to the 64-bit maximum
        R"({"kind":"image_pull","outcome":"success","duration_ms":1200.0})",
        R"({"kind":"image_pull","outcome":"success","duration_ms":1e3})",
        R"({"kind":"image_pull","outcome":"success","duration_ms":-1})",
        R"({"kind":"image_pull","outcome":"success","duration_ms":1.5})",
        R"({"kind":"image_pull","outcome":"success","duration_ms":"1200"})",
        R"({"kind":"image_pull","outcome":"success","duration_ms":18446744073709551616})",
        R"({"kind":"image_pull","outcome":"success","duration_ms":1,"bytes":5.0})",
        R"({"kind":"image_pull","outcome":"success","duration_ms":1,"bytes":"5"})",
        // array form: too many elements
        R"(["activated",1])", R"(["step_viewed","welcome","install"])",
    };
    for (const auto& text : cases) {
        // Just the refusal is checked, not its wording, so the messages can change without
        // touching this table.
        auto read = read_event_data_text(text);
        EXPECT_FALSE(read.has_value()) << text;
    }
}

TEST(TelemetryEventData, ValueReaderGivesTheSameAnswersAsTheTextReader) {
    // The setup window's value arrives parsed already; a parse that kept the last of two keys
    // must not make the rules any looser.
    EXPECT_EQ(deserialize_event_data(nlohmann::json::parse(R"({"kind":"step_viewed","step":"model"})")),
              EventData{StepViewed{Step::Model}});
    // The same strictness as for text: x is no field of step_viewed, so the whole value is refused
    // instead of being read without it.
    EXPECT_FALSE(deserialize_event_data(nlohmann::json::parse(R"({"kind":"step_viewed","step":"model","x":1})")));
    // A parsed value still knows that 5.0 was a floating-point number, so the reader can refuse it
    // where it would take 5.
    EXPECT_FALSE(deserialize_event_data(nlohmann::json::parse(R"({"kind":"image_pull","outcome":"success","duration_ms":5.0})")));
    // This constructor makes a JSON string out of the text and does not parse it. A string is no
    // event, whatever it contains.
    EXPECT_FALSE(deserialize_event_data(nlohmann::json(R"({"kind":"activated"})")));
    // activated ignores unknown members here too, just as in the text reader.
    EXPECT_EQ(deserialize_event_data(nlohmann::json::parse(R"({"kind":"activated","anything":true})")),
              EventData{Activated{}});
}

TEST(TelemetryEventData, PageMayRecordOnlyWhatItSaw) {
    // The answer depends on the kind alone, so default-built payloads are enough.
    // record_page_setup_event relies on it to drop events that a page may not report.
    EXPECT_TRUE(page_may_record(StepViewed{}));
    EXPECT_TRUE(page_may_record(HarnessChosen{}));
    EXPECT_TRUE(page_may_record(ModelChosen{}));
    // A new kind is not picked up by itself: it has to be added to this list or to the three
    // accepted ones above.
    for (const EventData& data : std::vector<EventData>{EngineDetected{}, EngineInstalled{}, WindowsStage{},
                                                         ImagePull{}, SetupFailed{}, Activated{}, SetupAbandoned{}}) {
        EXPECT_FALSE(page_may_record(data)) << kind_name(data);
    }
}

// ---- versions ----------------------------------------------------------------------------------------

TEST(TelemetryNumericVersion, ParseTable) {
    // An accepted row fills parts and leaves refusal empty; a refused row does the opposite. The
    // refusal is stored without the prefix that the check below puts in front.
    struct Case {
        std::string text;
        std::optional<std::vector<std::uint32_t>> parts;
        std::string refusal;
    };
    // The rows also fix which fault is named when there are several. Both texts of 33 characters
    // are too long, although one is also too large a number and the other has too many parts. The
    // empty text is reported as a non-numeric part and not as a wrong count. In "1.x.99999999999"
    // the x is named, not the oversized part after it. A part may go up to 4294967295, the 32-bit
    // maximum, and leading zeros are dropped, so "007.1" gives 7 and 1.
    const std::vector<Case> cases{
        {"0.3.2", std::vector<std::uint32_t>{0, 3, 2}, ""},
        {"10.0.22631.4169", std::vector<std::uint32_t>{10, 0, 22631, 4169}, ""},
        {"007.1", std::vector<std::uint32_t>{7, 1}, ""},
        {"4294967295.0", std::vector<std::uint32_t>{4294967295u, 0}, ""},
        {"1", std::nullopt, "numeric version must have 2 to 4 dot-separated numeric parts"},
        {"1.2.3.4.5", std::nullopt, "numeric version must have 2 to 4 dot-separated numeric parts"},
        {"1..2", std::nullopt, "numeric version contains a non-numeric part: "},
        {"", std::nullopt, "numeric version contains a non-numeric part: "},
        {"1.2-beta", std::nullopt, "numeric version contains a non-numeric part: 2-beta"},
        {" 1.2", std::nullopt, "numeric version contains a non-numeric part:  1"},
        {"+1.2", std::nullopt, "numeric version contains a non-numeric part: +1"},
        {"1.x.99999999999", std::nullopt, "numeric version contains a non-numeric part: x"},
        {"4294967296.0", std::nullopt, "numeric version part is too large: 4294967296"},
        {std::string(33, '1'), std::nullopt, "numeric version is too long"},
        {"1.2.3.4.5.6.7.8.9.10.11.12.13.145", std::nullopt, "numeric version is too long"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_numeric_version(c.text);
        // Whether parts is set decides which half runs. The ASSERT in either half guards the
        // access to the value or the error that follows it.
        if (c.parts) {
            ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().text();
            EXPECT_EQ(parsed->parts, *c.parts) << c.text;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed.error().kind, TelemetryErrorKind::InvalidState) << c.text;
            EXPECT_EQ(parsed.error().text(), "invalid telemetry state: " + c.refusal) << c.text;
        }
    }
    // Trailing zeros are kept: four parts go in and four come out, not "1.20.300".
    EXPECT_EQ(format_numeric_version(version({1, 20, 300, 0})), "1.20.300.0");
}

// ---- context and event ----------------------------------------------------------------------------------

TEST(TelemetryContext, WrittenCompactlyWithTheOsVersionOnlyWhenKnown) {
    // An unknown OS version leaves its member out altogether, unlike the byte count of image_pull,
    // which is written as null.
    EXPECT_EQ(json::to_json_text(sample_context()),
              R"({"zephlin_distribution":"desktop","zephlin_version":"0.3.2","zephlin_platform":"windows",)"
              R"("zephlin_arch":"x86_64","zephlin_engine":"none","runtime_env":"production"})");
    // When the version is known, its member stands between the architecture and the engine. The
    // context is written in declaration order, not sorted.
    EXPECT_EQ(json::to_json_text(sample_context(version({10, 0, 19045, 5011}))),
              R"({"zephlin_distribution":"desktop","zephlin_version":"0.3.2","zephlin_platform":"windows",)"
              R"("zephlin_arch":"x86_64","zephlin_os_version":"10.0.19045.5011","zephlin_engine":"none",)"
              R"("runtime_env":"production"})");
}

TEST(TelemetryContext, ReaderTable) {
    // An unfinished object that ends in a comma, so a row has to add at least one more member and
    // the closing brace. Rows that need a different distribution or version write out the whole
    // text instead.
    const std::string head = R"({"zephlin_distribution":"desktop","zephlin_version":"0.3.2","zephlin_platform":"linux","zephlin_arch":"aarch64",)";
    struct Case {
        std::string text;
        bool reads;
        std::string refusal_part;  // for refusals: a piece of the refusal line
    };
    // A null OS version reads like a missing one. Other departures are refused, be it a member
    // left out, an unknown one, a repeated one or a name in the wrong letter case. The row with
    // version "1" shows that the version parser's own message comes through the context reader.
    const std::vector<Case> cases{
        {head + R"("zephlin_engine":"podman","runtime_env":"test"})", true, ""},
        {head + R"("zephlin_os_version":null,"zephlin_engine":"podman","runtime_env":"test"})", true, ""},
        {head + R"("zephlin_engine":"podman"})", false, "runtime_env"},
        {head + R"("zephlin_engine":"podman","runtime_env":"test","source":"x"})", false, "source"},
        {head + R"("zephlin_engine":"podman","runtime_env":"Test"})", false, "Test"},
        {head + R"("zephlin_engine":"podman","runtime_env":"test","runtime_env":"test"})", false, "duplicate"},
        {R"({"zephlin_distribution":"desktop","zephlin_version":"1","zephlin_platform":"linux","zephlin_arch":"other","zephlin_engine":"none","runtime_env":"test"})",
         false, "invalid telemetry state: numeric version must have 2 to 4 dot-separated numeric parts"},
        {R"({"zephlin_distribution":"desktop","zephlin_version":3,"zephlin_platform":"linux","zephlin_arch":"other","zephlin_engine":"none","runtime_env":"test"})",
         false, "expected a string"},
        {R"({"zephlin_distribution":"server","zephlin_version":"0.3","zephlin_platform":"linux","zephlin_arch":"other","zephlin_engine":"none","runtime_env":"test"})",
         false, "server"},
    };
    for (const auto& c : cases) {
        auto read = read_telemetry_context(c.text);
        EXPECT_EQ(read.has_value(), c.reads) << c.text;
        if (!read) {
            // Rows that should read have an empty piece, which find() locates in any text. If such
            // a row is refused, the check above reports it and this one adds nothing.
            EXPECT_NE(read.error().find(c.refusal_part), std::string::npos) << read.error();
        }
    }

    // Versions are kept as numbers, not as text: "01.2" is read as the parts 1 and 2 and is
    // therefore written back as "1.2".
    auto os = read_telemetry_context(head + R"("zephlin_os_version":"01.2","zephlin_engine":"none","runtime_env":"development"})");
    ASSERT_TRUE(os.has_value()) << os.error();
    EXPECT_EQ(os->zephlin_os_version, version({1, 2}));
    EXPECT_NE(json::to_json_text(*os).find(R"("zephlin_os_version":"1.2")"), std::string::npos);
}

// A complete event with a fixed identifier and time, so its text can be compared byte for byte.
// The time ends in 999 ms so that cutting to seconds gives a different result from rounding. The
// event name matches the payload's kind, and callers that swap the payload must set the name as
// well.
Event sample_event() {
    return Event{
        .event_id = "0f8c2a4e-7b1d-4c3a-9e2f-5a6b7c8d9e0f",
        .occurred_at_ms = 1700000000999,
        .event_name = "oss.desktop.image_pull",
        .context = sample_context(version({10, 0, 22631, 4169})),
        .data = ImagePull{Outcome::Success, 4200, std::nullopt},
    };
}

TEST(TelemetryEvent, WrittenAndReadBackUnchanged) {
    const Event event = sample_event();
    const std::string text = json::to_json_text(event);
    // The context and the payload are nested in their own stored forms, so a change to either
    // shows up here as well.
    EXPECT_EQ(text,
              R"({"event_id":"0f8c2a4e-7b1d-4c3a-9e2f-5a6b7c8d9e0f","occurred_at_ms":1700000000999,)"
              R"("event_name":"oss.desktop.image_pull","context":{"zephlin_distribution":"desktop",)"
              R"("zephlin_version":"0.3.2","zephlin_platform":"windows","zephlin_arch":"x86_64",)"
              R"("zephlin_os_version":"10.0.22631.4169","zephlin_engine":"none","runtime_env":"production"},)"
              R"("data":{"kind":"image_pull","outcome":"success","duration_ms":4200,"bytes":null}})");
    auto back = read_telemetry_event(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, event);
}

TEST(TelemetryEvent, ReaderRefusals) {
    const std::string good = json::to_json_text(sample_event());
    // Changes the first occurrence of a piece of the good text. If the piece is not there, find()
    // gives npos and replace() throws out_of_range, so an outdated pattern fails loudly and does
    // not leave the text as it was.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The faults sit at different depths. Some are in the event's own members, one is in the
    // payload's kind and one is in the context's platform, so a refusal from a nested reader has
    // to refuse the whole event. The added source and the second event_id show that unknown and
    // repeated members are refused here too.
    const std::vector<std::string> cases{
        replaced(R"("occurred_at_ms":1700000000999)", R"("occurred_at_ms":-5)"),
        replaced(R"("occurred_at_ms":1700000000999)", R"("occurred_at_ms":1.5)"),
        replaced(R"("occurred_at_ms":1700000000999)", R"("occurred_at_ms":"1700000000999")"),
        replaced(R"({"event_id")", R"({"source":"page","event_id")"),
        replaced(R"({"event_id")", R"({"event_id":"x","event_id")"),
        replaced(R"("event_name":"oss.desktop.image_pull",)", ""),
        replaced(R"("kind":"image_pull")", R"("kind":"image_pulled")"),
        replaced(R"("zephlin_platform":"windows")", R"("zephlin_platform":"Windows")"),
        replaced(R"(,"data":{"kind":"image_pull","outcome":"success","duration_ms":4200,"bytes":null})", ""),
        "[]",
    };
    for (const auto& text : cases) EXPECT_FALSE(read_telemetry_event(text).has_value()) << text;
    // Any text is a name here; matching it with the kind is the state check's business.
    EXPECT_TRUE(read_telemetry_event(replaced("oss.desktop.image_pull", "whatever")).has_value());
}

TEST(TelemetryEvent, QueueReadsInOrderAndFailsAsAWhole) {
    // An empty list is a valid queue with nothing in it, not an error.
    auto empty = read_event_queue("[]");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    Event a = sample_event();
    Event b = sample_event();
    // The second event differs in identifier, payload and name, so a reader that swapped the two
    // or returned one of them twice would not compare equal.
    b.event_id = "1f8c2a4e-7b1d-4c3a-9e2f-5a6b7c8d9e0f";
    b.data = Activated{};
    b.event_name = "oss.desktop.activated";
    const std::string list = json::to_json_text(std::vector<Event>{a, b});
    auto both = read_event_queue(list);
    ASSERT_TRUE(both.has_value()) << both.error();
    EXPECT_EQ(*both, (std::vector<Event>{a, b}));

    std::string third = json::to_json_text(a);
    // Cuts from the data member to the end, which also takes the event's closing brace. The brace
    // is put back below, so the JSON stays well formed and the missing payload is the one fault.
    third.erase(third.find(R"(,"data")"));
    third += "}";
    // The bad event stands last, so two good ones have been passed by then. The queue is still
    // refused as a whole and they are not handed back on their own.
    EXPECT_FALSE(read_event_queue("[" + json::to_json_text(a) + "," + json::to_json_text(b) + "," + third + "]"));
}

TEST(TelemetryEvent, NewEventIdentifierTimeAndName) {
    using namespace std::chrono;
    // The time is passed in, so the expected milliseconds are exact and do not depend on the
    // clock.
    const auto when = system_clock::time_point(milliseconds(1700000000999));
    auto event = new_event(SetupAbandoned{Step::Model}, sample_context(), when);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->event_name, "oss.desktop.setup_abandoned");
    EXPECT_EQ(event->occurred_at_ms, 1700000000999u);
    EXPECT_TRUE(is_uuid_text(event->event_id)) << event->event_id;
    // In the 8-4-4-4-12 form the hyphens stand at 8, 13, 18 and 23. Index 14 is therefore the
    // first digit of the third group, which holds the version, here 4 for a random UUID.
    EXPECT_EQ(event->event_id[14], '4');
    // Index 19 starts the fourth group. Its two top bits are fixed to 10, which leaves 8, 9, a or
    // b as the digit.
    EXPECT_NE(std::string_view("89ab").find(event->event_id[19]), std::string_view::npos) << event->event_id;
    // is_uuid_text accepts both letter cases, so the lower case of new identifiers needs a check
    // of its own.
    EXPECT_EQ(event->event_id.find_first_of("ABCDEF"), std::string::npos);
    // The same payload, context and time must still give a different identifier, so it cannot be
    // derived from them.
    auto other = new_event(SetupAbandoned{Step::Model}, sample_context(), when);
    EXPECT_NE(other->event_id, event->event_id);

    std::array<std::uint8_t, 16> ones{};
    // With all bits set, the fixed bits that must be 0 become visible: byte 6 goes from ff to 4f
    // and byte 8 from ff to bf. The all-zero input below shows the bits that must be 1, as 40 and
    // 80.
    ones.fill(0xff);
    EXPECT_EQ(uuid_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(uuid_from_bytes(std::array<std::uint8_t, 16>{}), "00000000-0000-4000-8000-000000000000");

    // The result is unsigned, so a time before 1970 is held at 0 and does not wrap round to a huge
    // number.
    EXPECT_EQ(unix_millis(system_clock::time_point(milliseconds(-1))), 0u);
    // 1,500,999 microseconds are 1500.999 ms, and the fraction is cut off, not rounded up to 1501.
    EXPECT_EQ(unix_millis(system_clock::time_point(microseconds(1'500'999))), 1500u);
}

TEST(TelemetryEvent, UuidTextForm) {
    // The form is 36 characters with hyphens in four fixed places and hex digits of either case
    // elsewhere. The sixth row has the right length, since the hyphen it lacks is made up for by
    // one more digit at the end. It fails because its hyphens are in the wrong places.
    const std::vector<std::pair<std::string, bool>> cases{
        {"0f8c2a4e-7b1d-4c3a-9e2f-5a6b7c8d9e0f", true},
        {"0F8C2A4E-7B1D-4C3A-9E2F-5A6B7C8D9E0F", true},
        {"0f8c2a4e-7b1d-0c3a-0e2f-5a6b7c8d9e0f", true},  // version and variant digits are not checked
        {"0f8c2a4e-7b1d-4c3a-9e2f-5a6b7c8d9e0", false},
        {"0f8c2a4e-7b1d-4c3a-9e2f-5a6b7c8d9e0ff", false},
        {"0f8c2a4e7b1d-4c3a-9e2f-5a6b7c8d9e0ff", false},
        {"0f8c2a4e-7b1d-4c3a-9e2f-5a6b7c8d9e0g", false},
        {"{f8c2a4e-7b1d-4c3a-9e2f-5a6b7c8d9e0f", false},
        {"", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(is_uuid_text(text), ok) << text;
}

// ---- intake envelope -------------------------------------------------------------------------------------

TEST(TelemetryEnvelope, ByteExactWithSortedPropertiesAndWholeSeconds) {
    // The outer members keep a fixed order, while those inside properties and global_properties
    // are sorted by byte. The context is merged with the three sample members there. The time
    // 1700000000999 ms becomes ts 1700000000, since the part below a second is cut off.
    EXPECT_EQ(telemetry_envelope(sample_event()),
              R"({"event":"oss.desktop.image_pull","event_id":"0f8c2a4e-7b1d-4c3a-9e2f-5a6b7c8d9e0f",)"
              R"("properties":{"bytes":null,"duration_ms":4200,"kind":"image_pull","outcome":"success"},)"
              R"("global_properties":{"runtime_env":"production","sampleRate":1,"sampleRateAdjustmentFactor":0,)"
              R"("sampleWeight":1,"zephlin_arch":"x86_64","zephlin_distribution":"desktop","zephlin_engine":"none",)"
              R"("zephlin_os_version":"10.0.22631.4169","zephlin_platform":"windows","zephlin_version":"0.3.2"},)"
              R"("package":{"name":"zephlin-desktop","version":"0.3.2"},"ts":1700000000})");

    // Without an OS version the member is left out; an event queued by an older version reports it.
    Event old = sample_event();
    old.context = sample_context();
    // The package version must follow this value as well, so an event that waited in the queue is
    // sent with the version it was recorded under.
    old.context.zephlin_version = version({0, 2, 9});
    old.context.zephlin_engine = Engine::Docker;
    // Less than one second after the epoch, so ts comes out as 0.
    old.occurred_at_ms = 999;
    old.data = ModelChosen{Provider::Google, CredentialPath::Oauth, false};
    // Set by hand because changing data does not change the name, and the envelope's event member
    // shows this text.
    old.event_name = "oss.desktop.model_chosen";
    EXPECT_EQ(telemetry_envelope(old),
              R"({"event":"oss.desktop.model_chosen","event_id":"0f8c2a4e-7b1d-4c3a-9e2f-5a6b7c8d9e0f",)"
              R"("properties":{"credential_path":"oauth","custom_base_url":false,"kind":"model_chosen","provider":"google"},)"
              R"("global_properties":{"runtime_env":"production","sampleRate":1,"sampleRateAdjustmentFactor":0,)"
              R"("sampleWeight":1,"zephlin_arch":"x86_64","zephlin_distribution":"desktop","zephlin_engine":"docker",)"
              R"("zephlin_platform":"windows","zephlin_version":"0.2.9"},)"
              R"("package":{"name":"zephlin-desktop","version":"0.2.9"},"ts":0})");
}

}  // namespace
}  // namespace zephlin::telemetry
