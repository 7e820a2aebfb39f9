/*
 * Runs the probe, the presence check and the pull against a scripted fake docker or short shell
 * scripts, and compares command lines, progress reports, failure texts and telemetry events with
 * fixed expectations. In the fixture tests `play` writes the fake's answers, `pull_images` or
 * `run_pull_process` runs, and the recorded arguments and `new_events` show what happened. Rules
 * have to be played before the call they answer. The telemetry log, the fake's call log and the
 * stall limit outlast a loop's single case, so tests count events from a mark, delete old records
 * or set the limit back.
 */
#include "installation/image_pull.h"

#include "engine/command.h"
#include "engine/command_output.h"
#include "engine/test_helpers.h"
#include "installation/records.h"
#include "testing/image_pull_events.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zephlin::installation {
namespace {

using engine::testing::FakeTools;
using Json = nlohmann::json;

const std::vector<std::string> pull_help_args = {"compose", "pull", "--help"};
const std::vector<std::string> compose_help_args = {"compose", "--help"};
// `missing` stands between `--policy` and the next double dash, the one of `--quiet`, so
// `help_mentions` finds it; the quotes around it are no letters and leave it a whole word.
const std::string policy_help = "Options:\n      --policy string   Apply pull policy (\"missing\"|\"always\")\n  -q, --quiet\n";
const std::string progress_help = "      --progress string   Set type of progress output (auto, tty, plain, json, quiet)\n";
const std::vector<std::string> compose_pull = {"compose",  "--project-name", "zephlin-image-pull", "-f", "-", "pull",
                                               "--policy", "missing"};
// `--progress json` belongs to `compose` itself and so comes before the `pull` subcommand, while
// `--policy missing` belongs to `pull` and follows it. The order matters, because the tests
// compare the whole list.
const std::vector<std::string> compose_json_pull = {"compose", "--progress", "json", "--project-name", "zephlin-image-pull",
                                                    "-f",      "-",          "pull", "--policy",       "missing"};

// Takes the answer by value and adds the arguments to it, so `rule(args, out(...))` gives one
// object holding both what to match and what to reply.
Json rule(std::vector<std::string> args, Json then) {
    then["args"] = std::move(args);
    return then;
}
Json out(std::string text, int exit = 0) { return {{"stdout", std::move(text)}, {"exit", exit}}; }
Json err(std::string text, int exit = 0) { return {{"stderr", std::move(text)}, {"exit", exit}}; }

// A line about one layer of the image `web`: the `parent_id` is what sets it apart from a line
// about the image itself, which has only the `id`. A count left out is missing from the JSON
// rather than 0, since an unknown size and a size of 0 are different inputs to the totals.
std::string layer(const std::string& id, const std::string& text, std::optional<std::uint64_t> current = std::nullopt,
                  std::optional<std::uint64_t> total = std::nullopt) {
    Json line = {{"id", id}, {"parent_id", "web"}, {"text", text}};
    if (current) line["current"] = *current;
    if (total) line["total"] = *total;
    return line.dump();
}

// A fake docker client: the scenario's rules first, then "the engine does not have it" for every
// presence check.
class PullEngine : public ::testing::Test {
protected:
    void SetUp() override {
        tools.install("docker");
        engine::set_probe_time_limit_for_testing(std::chrono::seconds(20));
        zephlin::testing::start_private_telemetry();
        // Counted after the private telemetry has started, so that `new_events` begins with the
        // first event of this test.
        events_before = zephlin::testing::image_pull_events().size();
    }
    // The presence rule matches by prefix because the reference after `image inspect` differs
    // between tests. Its exit code 1 means the image is absent, which lets `pull_images` go on to
    // the probe; a test that wants the image present puts its own rule ahead of it.
    void play(Json rules) {
        rules.push_back({{"prefix", {"image", "inspect"}}, {"exit", 1}});
        tools.scenario("docker", {{"rules", std::move(rules)}});
    }
    // The probe's answers for a tool that offers `mode`.
    static Json probe_rules(PullMode mode) {
        switch (mode) {
            // One rule is enough here: the failing `compose pull --help` already settles on Plain,
            // whatever `compose --help` would say.
            case PullMode::Plain: return Json::array({rule(pull_help_args, err("unknown command \"compose\"", 125))});
            case PullMode::Compose: return Json::array({rule(pull_help_args, out(policy_help)), rule(compose_help_args, out("Usage: docker compose"))});
            case PullMode::ComposeJson: return Json::array({rule(pull_help_args, out(policy_help)), rule(compose_help_args, out(progress_help))});
        }
        // Each enumerator returns above; this line only gives the function a value on the path the
        // compiler still sees after the switch.
        return Json::array();
    }
    std::vector<telemetry::ImagePull> new_events() const {
        auto all = zephlin::testing::image_pull_events();
        // The minimum keeps the start inside the vector: if the log held fewer events than at the
        // mark, the range is empty instead of starting past the end.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(events_before, all.size())), all.end()};
    }
    std::filesystem::path saved_stdin() const { return tools.root() / "stdin"; }

    const engine::ContainerRuntime runtime{.engine = engine::Engine::docker};
    FakeTools tools;
    std::size_t events_before = 0;
};

TEST(HelpMentions, LooksOnlyBetweenTheFirstOptionAndTheNextDoubleDash) {
    struct Case {
        const char* output;
        bool expected;
    };
    // Traced for the case with `--ignore`: the text looked at starts after the first `--policy`
    // and stops at `--ignore`, so the `missing` behind the second `--policy` is never reached. In
    // `(1missing2)` the digits end the run of letters on both sides, leaving exactly `missing`,
    // whereas `missinglink` is one longer run and does not match.
    const Case cases[] = {
        {"      --policy string   Apply pull policy (\"missing\"|\"always\")", true},
        {"--policy=missing", true},
        {"--policy [always|missing|never]\n  --quiet", true},
        // A later option's text is not the first option's.
        {"--policy string  Apply pull policy\n  --quiet  Pull without printing missing progress", false},
        // Only the first occurrence counts.
        {"--policy string  Apply pull policy\n --ignore  --policy missing", false},
        // Whole ASCII words, case kept; digits, underscores and other letters split words.
        {"--policy missinglink", false},
        {"--policy Missing", false},
        {"--policy (1missing2)", true},
        {"--policy x_missing_y", true},
        {"--policy \xC3\xA9missing\xFF", true},
        {"no such option", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(help_mentions(c.output, "--policy", "missing"), c.expected) << c.output;
    EXPECT_TRUE(help_mentions("--progress string  Set type of progress output (auto, tty, plain, json, quiet)", "--progress", "json"));
}

TEST_F(PullEngine, TheProbePicksTheRichestFormTheToolOffers) {
    struct Case {
        const char* name;
        Json rules;
        PullMode expected;
    };
    // The cases go down the ladder one answer at a time. A failing or unhelpful first command
    // gives Plain; once the first command names `missing`, a poor second answer costs only the
    // JSON progress and gives Compose. Two cases put the help on standard error, because either
    // stream counts.
    const Case cases[] = {
        {"no compose at all", Json::array({rule(pull_help_args, err("unknown command", 125))}), PullMode::Plain},
        // An engine that prints its general help for an unknown subcommand and exits 0.
        {"help without --policy", Json::array({rule(pull_help_args, out("Usage: podman [options] [command]\n  --url string"))}),
         PullMode::Plain},
        {"--policy without missing", Json::array({rule(pull_help_args, out("--policy string  Apply pull policy (always)"))}),
         PullMode::Plain},
        {"policy on standard error, compose help failing",
         Json::array({rule(pull_help_args, err(policy_help)), rule(compose_help_args, err("boom", 1))}), PullMode::Compose},
        {"compose help without json", probe_rules(PullMode::Compose), PullMode::Compose},
        {"json progress on standard error",
         Json::array({rule(pull_help_args, out(policy_help)), rule(compose_help_args, err(progress_help))}), PullMode::ComposeJson},
    };
    for (const auto& c : cases) {
        play(c.rules);
        EXPECT_EQ(probe_pull_options(runtime), c.expected) << c.name;
    }
    // A tool that cannot be started falls back too.
    tools.set("PATH", (tools.root() / "empty").string());
    // The scenario last played offers JSON progress, so Plain can only come from the docker
    // command not being found on the changed PATH.
    EXPECT_EQ(probe_pull_options(runtime), PullMode::Plain);
}

TEST_F(PullEngine, AnImageTheEngineHasStartsNothing) {
    // This rule stands before the general one that `play` appends, so the presence check gets exit
    // code 0 and the image counts as present.
    play(Json::array({rule({"image", "inspect", "ghcr.example/zephlin/server:v1"}, out("[]"))}));
    int calls = 0;
    EXPECT_TRUE(pull_images(runtime, "ghcr.example/zephlin/server:v1", [&](const ImageProgress&) { ++calls; }));
    // A single recorded call shows that neither a help command nor a pull followed the presence
    // check.
    EXPECT_EQ(tools.argv_of("docker"), (std::vector<std::vector<std::string>>{{"image", "inspect", "ghcr.example/zephlin/server:v1"}}));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(new_events().empty());
}

TEST_F(PullEngine, AReferenceThatIsNoImageNeverReachesTheEngine) {
    play(Json::array());
    // The first two would be read as options, the next two contain a space or a line break, and
    // the last is empty. Even the presence check puts the reference on a command line, so the
    // check has to come before it.
    for (const char* bad : {"--help", "-q", "a b:1", "web:1\n--all", ""}) {
        auto pulled = pull_images(runtime, bad, {});
        ASSERT_FALSE(pulled) << bad;
        EXPECT_TRUE(pulled.error().said.starts_with(pull_failure_prefix)) << pulled.error().said;
        EXPECT_EQ(pulled.error().detail, std::nullopt);
    }
    EXPECT_TRUE(tools.argv_of("docker").empty());
}

TEST(ComposeDocument, IsOneCompactLineWithTheReferenceAsAJsonString) {
    EXPECT_EQ(compose_document("ghcr.example/zephlin/server:v1"),
              R"({"services":{"image":{"image":"ghcr.example/zephlin/server:v1"}}})");
    // Calls the function directly, without the reference check of `pull_images`. The quote, the
    // backslash and the line feed come out as JSON escapes, so the document stays on one line and
    // the reference stays inside its string.
    EXPECT_EQ(compose_document("a\"b\\c\n"), R"({"services":{"image":{"image":"a\"b\\c\n"}}})");
}

// The report of a pull that has shown no byte count and cannot be watched: size unknown, nothing
// counted, waiting for the engine. The short forms in the tables below, such as `{1000, 100}`,
// give the size first and then the bytes.
const ImageProgress awaiting{.size = std::nullopt, .bytes = 0, .awaiting_engine = true};

TEST_F(PullEngine, EachFormRunsItsCommandLineAndOnlyJsonProgressIsRead) {
    const std::string image = "127.0.0.1:5000/zephlin/web:v1";
    // All three forms print these same JSON lines, so the missing byte counts of Plain and Compose
    // show that their output is not parsed, not that there was nothing to read.
    const std::string progress = layer("a", "Downloading", 100, 1000) + "\n" + layer("a", "Downloading", 1000, 1000) + "\n";
    struct Case {
        PullMode mode;
        std::vector<std::string> pull;
        std::string stdin_bytes;
        std::vector<ImageProgress> reported;
        std::optional<std::uint64_t> telemetry_bytes;
    };
    const Case cases[] = {
        // Neither of the first two reports any byte count, and the client of this engine copies
        // nothing itself: it awaits the engine's answer from the start, and nothing tells more.
        {PullMode::Plain, {"pull", image}, "", {awaiting}, std::nullopt},
        {PullMode::Compose, compose_pull, compose_document(image), {awaiting}, std::nullopt},
        // Docker's daemon reports every step of a JSON pull: watched from the start.
        {PullMode::ComposeJson, compose_json_pull, compose_document(image), {{1000, 100}, {1000, 1000}}, 1000},
    };
    for (const auto& c : cases) {
        // The call log and the saved input grow stale between cases: without the removal
        // `argv.front()` would still be the first case's call, and a form that saves no input
        // could be compared with the document of the case before.
        std::filesystem::remove(tools.scenarios() / "calls.jsonl");
        std::filesystem::remove(saved_stdin());
        Json rules = probe_rules(c.mode);
        rules.push_back(rule(c.pull, {{"save_stdin", saved_stdin().string()}, {"stdout", progress}}));
        play(rules);
        const auto before = new_events().size();

        std::vector<ImageProgress> reported;
        auto pulled = pull_images(runtime, image, [&](const ImageProgress& p) { reported.push_back(p); });
        ASSERT_TRUE(pulled) << commands::describe_problem(pulled.error());
        const auto argv = tools.argv_of("docker");
        ASSERT_FALSE(argv.empty());
        // The presence check has to be first and the pull last; the probe's help commands lie
        // between them and are left to the probe's own test.
        EXPECT_EQ(argv.front(), (std::vector<std::string>{"image", "inspect", image}));
        EXPECT_EQ(argv.back(), c.pull);
        // Plain's standard input is the null device: the fake reads nothing from it.
        EXPECT_EQ(zephlin::testing::read_file(saved_stdin()), c.stdin_bytes);
        EXPECT_EQ(reported, c.reported);
        const auto events = new_events();
        // Events pile up over the loop, so each case checks for exactly one more than before it
        // ran.
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().outcome, telemetry::Outcome::Success);
        EXPECT_EQ(events.back().bytes, c.telemetry_bytes);
    }
}

TEST_F(PullEngine, ProgressIsReportedOnlyWhenTheImagesTotalsChangeOnEitherStream) {
    const std::vector<std::string> lines = {
        R"({"id":"web","text":"Pulling"})",            // about the image: no change
        layer("a", "Pulling fs layer"),                 // needed, size unknown: still {absent, 0}
        layer("a", "Downloading", 100, 1000),           // {1000, 100}
        layer("b", "Waiting"),                          // b has no size yet: {absent, 100}
        layer("a", "Downloading", 100, 1000),           // unchanged
        "Downloading 5 MB of something",                // no record
        layer("b", "Downloading", 50, 500),             // {1500, 150}
        layer("a", "Download complete"),                // unchanged
        layer("b", "Downloading", 500, 500),            // {1500, 600}
        layer("a", "Downloading", 1000, 1000),          // {1500, 1500}
    };
    // The size is known only while each needed layer has one. Layer b arrives without a size, so
    // 1000 falls back to absent while the 100 bytes stay; its 500 then gives 1000 + 500 = 1500 and
    // 100 + 50 = 150. `Download complete` on layer a adds nothing, so its count stays at 100 until
    // its own line says 1000.
    const std::vector<ImageProgress> expected = {{1000, 100}, {std::nullopt, 100}, {1500, 150}, {1500, 600}, {1500, 1500}};
    std::string text;
    Json scripted = Json::array();
    for (const auto& line : lines) {
        text += line + "\n";
        scripted.push_back({{"text", line + "\n"}, {"delay", 0.01}});
    }
    for (const bool on_stderr : {false, true}) {
        Json rules = probe_rules(PullMode::ComposeJson);
        // Standard error gets the whole text at once, standard output gets it line by line with a
        // short delay. The same reports are expected, so the result must not depend on how the
        // output is cut into reads.
        rules.push_back(rule(compose_json_pull, on_stderr ? err(text) : Json{{"lines", scripted}}));
        play(rules);
        const auto before = new_events().size();
        std::vector<ImageProgress> reported;
        ASSERT_TRUE(pull_images(runtime, "web:1", [&](const ImageProgress& p) { reported.push_back(p); }));
        EXPECT_EQ(reported, expected) << (on_stderr ? "standard error" : "standard output");
        const auto events = new_events();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().bytes, 1500u);
    }
}

TEST_F(PullEngine, AFailedPullIsExplainedFromItsOutput) {
    struct Case {
        const char* name;
        Json answer;
        std::optional<commands::Problem> expected;  // none: success
    };
    // Its message is built from the id and the details, `web: manifest unknown`; the plain error
    // object used beside it has no id and gives its message alone.
    const std::string error_line = R"({"id":"web","status":"Error","text":"Error","details":"manifest unknown"})";
    // The expected details show the cleaning: colour escapes, the carriage return and the last
    // line break are gone. In the second case the progress line drops out because it carries no
    // message, and the joined text also names a full disk, yet the missing image decides the
    // sentence. In the third no line has a message, so the progress lines themselves are kept as
    // the detail.
    const Case cases[] = {
        {"standard error, cleaned of escapes",
         err("\x1b[31mError: initializing source docker://web:1: manifest unknown\x1b[0m\r\n", 1),
         commands::make_problem_with_detail(std::string(engine::missing_image_sentence),
                                            "Error: initializing source docker://web:1: manifest unknown")},
        {"standard output when standard error is empty, its error lines only",
         out(layer("a", "Downloading", 1, 2) + "\n" + error_line + "\n" + R"({"error":true,"message":"no space left on device"})" + "\n", 1),
         commands::make_problem_with_detail(std::string(engine::missing_image_sentence), "web: manifest unknown\nno space left on device")},
        {"no line message: the whole text is classified and kept",
         out(layer("a", "Downloading", 1, 2) + "\n" + layer("a", "Extracting") + "\n", 18),
         commands::make_problem_with_detail(std::string(engine::other_failure_sentence),
                                            layer("a", "Downloading", 1, 2) + "\n" + layer("a", "Extracting"))},
        {"nothing printed: no detail", out("", 1), commands::make_problem(std::string(engine::other_failure_sentence))},
        {"blank output: no detail", err(" \n\t\n", 1), commands::make_problem(std::string(engine::other_failure_sentence))},
        {"exit 0 is success whatever was printed", err("Error: something looked wrong\n" + error_line + "\n", 0), std::nullopt},
    };
    for (const auto& c : cases) {
        Json rules = probe_rules(PullMode::ComposeJson);
        rules.push_back(rule(compose_json_pull, c.answer));
        play(rules);
        const auto before = new_events().size();
        // No callback is given although one answer carries a byte count. Calling an empty
        // `std::function` throws, so the pull has to test it before reporting.
        auto pulled = pull_images(runtime, "web:1", {});
        const auto events = new_events();
        ASSERT_EQ(events.size(), before + 1) << c.name;
        // Success leaves here, because `error()` may not be read from an `expected` that holds a
        // value.
        if (!c.expected) {
            EXPECT_TRUE(pulled) << c.name;
            EXPECT_EQ(events.back().outcome, telemetry::Outcome::Success) << c.name;
            continue;
        }
        ASSERT_FALSE(pulled) << c.name;
        EXPECT_EQ(pulled.error(), *c.expected) << c.name << ": " << commands::describe_problem(pulled.error());
        EXPECT_EQ(events.back().outcome, telemetry::Outcome::Failure) << c.name;
    }
}

TEST_F(PullEngine, APullThatCannotStartIsAFailureAndIsRecorded) {
    process::Command command;
    command.argv = {(tools.root() / "no-such-engine").string(), "pull", "web:1"};
    // Goes straight to `run_pull_process`: with an engine that cannot start, `pull_images` would
    // already fail at the presence check and never reach the pull. The event still has no byte
    // count, although JSON progress was asked for, since nothing was read.
    auto pulled = run_pull_process(command, compose_document("web:1"), true, {});
    ASSERT_FALSE(pulled);
    EXPECT_TRUE(pulled.error().said.starts_with(std::string(pull_failure_prefix) + "No such file or directory"))
        << pulled.error().said;
    EXPECT_EQ(pulled.error().detail, std::nullopt);
    const auto events = new_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.back().outcome, telemetry::Outcome::Failure);
    EXPECT_EQ(events.back().bytes, std::nullopt);
}

TEST_F(PullEngine, AFailedPresenceCheckIsTheAnswerUnchanged) {
    // With no docker to be found the presence check itself fails. The answer therefore lacks
    // `pull_failure_prefix`, and no event is recorded because the pull process was never reached.
    tools.set("PATH", (tools.root() / "empty").string());
    auto pulled = pull_images(runtime, "web:1", {});
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().said, installation_record_sentence);
    EXPECT_TRUE(pulled.error().detail->starts_with("Could not check an installed image: ")) << *pulled.error().detail;
    EXPECT_TRUE(new_events().empty());
}

TEST(PullRegistry, TheRegistryIsTheFirstPartWhenItNamesAHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"ghcr.io/zephlin/server:v1", "ghcr.io"},
        {"127.0.0.1:5000/zephlin-test/server:1", "127.0.0.1:5000"},
        {"localhost/zephlin-build:1", "localhost"},
        {"library/postgres:16", "docker.io"},
        {"postgres", "docker.io"},
    };
    for (const auto& [image, registry] : cases) EXPECT_EQ(image_registry(image), registry) << image;
}

// Real processes in place of the engine: one that falls silent, one slow but never silent for the
// limit, one that would run for half a minute unless the cancellation ends it. The slow one runs
// past a limit of 3 s with a line every quarter second, so a busy machine's late line is no stall;
// the silent one's 1 s is the limit its sentence names.
TEST_F(PullEngine, APullThatMovesNothingForTheStallLimitOrIsCancelledEndsAtOnce) {
    struct Case {
        const char* name;
        const char* script;
        bool cancel;
        std::optional<std::string> said;
        // True means the limit holds from the start even without JSON progress, because the
        // process's own reads show whether it moves.
        bool client_downloads = true;
        std::chrono::milliseconds stall_limit{1000};
    };
    // Each variable part comes from the call: `ghcr.example` is the reference's first path part,
    // `Zephlin server` is the image, and `1 second` is the limit of 1000 ms.
    const std::string stalled =
        "The registry ghcr.example stopped sending Zephlin server for 1 second, so Zephlin stopped the download. "
        "Check your internet connection, proxy or firewall, and try again.";
    // The slow script runs 16 × 0.25 s = 4 s, longer than its limit of 3 s, and must still
    // succeed: each line starts the count again, so the limit is on silence and not on the whole
    // time. The last script is silent for 2.5 s against a limit of 1 s and succeeds only because
    // its client does not copy the layers itself.
    const Case cases[] = {
        {"silent after a layer began", "echo 'Copying blob sha256:1'; exec sleep 30", false, stalled},
        {"slow but moving",
         "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do echo \"Copying blob $i\"; sleep 0.25; done", false,
         std::nullopt, true, std::chrono::milliseconds(3000)},
        {"cancelled by Stop", "exec sleep 30", true, std::string(state::cancelled_by_stop_sentence)},
        // A client whose service copies the layer hears nothing until it is in.
        {"silent while a service copies", "echo 'Copying blob sha256:1'; sleep 2.5; echo 'Copying config'", false,
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        set_pull_stall_limit_for_testing(c.stall_limit);
        process::Command command;
        command.argv = {"/bin/sh", "-c", c.script};
        command.environment.set["PATH"] = "/usr/bin:/bin";
        // The hook answers true once 200 ms have passed, while the script sleeps and well before
        // the limit of 1 s, so the failure can only come from the cancellation.
        const auto started = std::chrono::steady_clock::now();
        auto pulled = run_pull_process(
            command, std::nullopt, false, {}, "ghcr.example/zephlin/server:v1",
            [&] { return c.cancel && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(200); },
            c.client_downloads);
        if (!c.said) {
            EXPECT_TRUE(pulled) << c.name << ": " << commands::describe_problem(pulled.error());
            continue;
        }
        ASSERT_FALSE(pulled) << c.name;
        EXPECT_EQ(pulled.error().said, *c.said) << c.name;
        EXPECT_EQ(new_events().back().outcome, telemetry::Outcome::Failure) << c.name;
    }
    // The limit is shared by the whole process; tests that run later would otherwise keep the last
    // case's 1 s.
    set_pull_stall_limit_for_testing(std::chrono::seconds(60));
}

// Recorded output of both kinds through a service: compose's JSON lines with byte progress (the
// compatible endpoint streams each layer's copying), and lines that carry no byte count (a client
// told nothing until the layer is in). The limit follows what the lines show, whatever the
// endpoint; until a byte count comes the pull says it awaits the engine.
TEST_F(PullEngine, TheStallLimitFollowsTheByteProgressThePullReports) {
    const std::string pulling = R"({"id":"server","text":"Pulling"})";
    const std::string layer = R"({"id":"a1","parent_id":"server","text":"Pulling fs layer"})";
    // The total stays 4096, so the bytes still to come are 4096 minus the argument.
    auto downloading = [](int current) {
        return R"({"id":"a1","parent_id":"server","text":"Downloading","current":)" + std::to_string(current) +
               R"(,"total":4096})";
    };
    const std::string complete = R"({"id":"a1","parent_id":"server","text":"Pull complete"})";
    auto echo = [](const std::string& line) { return "echo '" + line + "'; "; };
    struct Case {
        const char* name;
        std::string script;
        bool stalled;
        bool awaited_first;  // the first report said it awaits the engine
        bool awaited_last;
        bool docker = false;  // Docker's daemon writes its JSON progress from the first step on
    };
    // The pace decides whether silence near the end counts. From 1000 to 1100 bytes in 0.2 s is
    // about 500 bytes a second; 2996 remain, about six seconds' worth, so the limit holds and the
    // pull is ended. From 1000 to 3500 in 0.5 s is about 5000 a second; the 596 left take far less
    // than two seconds, so the limit rests through the 2.5 s of silence. The moving case counts
    // 300 to 3600 over about 1.2 s, past the limit of 1 s in total but never silent for it.
    const Case cases[] = {
        {"byte progress, then silent mid-layer", echo(pulling) + echo(layer) + echo(downloading(1024)) + "exec sleep 30",
         true, true, false},
        // Once every layer is in, the engine's silence is its own work.
        {"byte progress, slow but moving",
         echo(pulling) + echo(layer) + "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo '" + downloading(1024) +
             "' | sed \"s/1024/$((i * 300))/\"; sleep 0.1; done; " + echo(complete),
         false, true, true},
        {"at its pace far from the end, then silent", echo(pulling) + echo(layer) + echo(downloading(1000)) +
             "sleep 0.2; " + echo(downloading(1100)) + "exec sleep 30", true, true, false},
        {"all its bytes in, then silent while the service stores it",
         echo(pulling) + echo(layer) + echo(downloading(1024)) + echo(downloading(4096)) + "sleep 2.5; " + echo(complete),
         false, true, true},
        {"all but a second of bytes at its pace, then silent while stored",
         echo(pulling) + echo(layer) + echo(downloading(1000)) + "sleep 0.5; " + echo(downloading(3500)) + "sleep 2.5; " +
             echo(complete),
         false, true, true},
        {"no byte count, silent longer than the limit, then done",
         echo(pulling) + echo(layer) + "sleep 2.5; " + echo(complete), false, true, true},
        {"Docker, silent before the first byte", echo(pulling) + "exec sleep 30", true, false, false, true},
    };
    set_pull_stall_limit_for_testing(std::chrono::milliseconds(1000));
    for (const auto& c : cases) {
        process::Command command;
        command.argv = {"/bin/sh", "-c", c.script};
        command.environment.set["PATH"] = "/usr/bin:/bin";
        std::vector<ImageProgress> reports;
        // The client never counts as copying the layers, so its reads cannot keep the limit in
        // force; only the JSON lines do, or Docker's flag in the last case.
        auto pulled = run_pull_process(
            command, std::nullopt, true, [&](const ImageProgress& progress) { reports.push_back(progress); },
            "ghcr.example/zephlin/server:v1", {}, false, c.docker);
        if (c.stalled) {
            ASSERT_FALSE(pulled) << c.name;
            EXPECT_TRUE(pulled.error().said.starts_with("The registry ghcr.example stopped sending Zephlin server"))
                << c.name << ": " << pulled.error().said;
        } else {
            EXPECT_TRUE(pulled) << c.name << ": " << commands::describe_problem(pulled.error());
        }
        // Watched from the start, a pull that has counted nothing has nothing new to report.
        if (c.docker) {
            EXPECT_TRUE(reports.empty()) << c.name;
            continue;
        }
        ASSERT_FALSE(reports.empty()) << c.name;
        // Before the first byte count these pulls wait for the engine, so the first report says
        // so. The last report depends on where the script stopped: false after a byte count with
        // much still to come, true once the layer is complete.
        EXPECT_EQ(reports.front().awaiting_engine, c.awaited_first) << c.name;
        EXPECT_EQ(reports.back().awaiting_engine, c.awaited_last) << c.name;
    }
    set_pull_stall_limit_for_testing(std::chrono::seconds(60));
}

// Only a Podman with no service in between copies the layers itself.
TEST(PullClient, OnlyAPodmanWithoutAServiceDownloadsTheLayersItself) {
    // Both variables are cleared first, since a value set on the machine running the tests would
    // point Podman at a service and turn the plain `podman` case false.
    zephlin::testing::ScopedEnv host("CONTAINER_HOST", std::nullopt);
    zephlin::testing::ScopedEnv connection("CONTAINER_CONNECTION", std::nullopt);
    const engine::EndpointSelector url{engine::EndpointSelector::Kind::podman_url, "unix:///run/podman/podman.sock"};
    struct Case {
        const char* name;
        engine::ContainerRuntime runtime;
        bool downloads;
    };
    const Case cases[] = {
        {"podman", {.engine = engine::Engine::podman}, true},
        {"podman --url", {.engine = engine::Engine::podman, .selector = url}, false},
        {"podman connection", {.engine = engine::Engine::podman, .connection = "zephlin"}, false},
        {"docker", {.engine = engine::Engine::docker}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(client_downloads_layers(c.runtime), c.downloads) << c.name;
    // The same Podman runtime that counted as downloading in the table now answers false, so the
    // environment alone is enough. This guard is destroyed before `host`, which guards the same
    // variable, because locals end in reverse order.
    zephlin::testing::ScopedEnv service("CONTAINER_HOST", "unix:///run/podman/podman.sock");
    EXPECT_FALSE(client_downloads_layers({.engine = engine::Engine::podman})) << "CONTAINER_HOST";
}

}  // namespace
}  // namespace zephlin::installation
