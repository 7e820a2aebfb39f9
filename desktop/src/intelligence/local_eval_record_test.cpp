/*
 * Pins the record's file format and its update rules against real temporary folders. Some tests
 * plant raw record text and check what the reader makes of it; others save or mark through the
 * functions and compare the file byte for byte. The later ones disturb the write itself: a blocked
 * temporary file, a reader running alongside rewrites, and a child process killed just before its
 * rename. That last test relies on fork and signals, so it needs a POSIX system.
 */
#include "intelligence/local_eval_record.h"

#include "stack/project.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace zephlin::intelligence {
namespace {

using zephlin::testing::read_file;
using zephlin::testing::TempDir;

// The parenthesised form means 64 copies of 'a', the shortest way to a digest that passes the
// length and character rules.
const std::string digest(64, 'a');
// The 16 allowed digits repeated four times, which makes 64 characters and covers every digit a
// digest may contain.
const std::string other_digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds the text with the writer's key order and no spaces, so it serves both as input and as the
// expected bytes of a saved file. `extra` goes in just before the closing brace and must bring its
// own leading comma. `version` is pasted without quotes, so passing "\"1\"" yields a version of
// the wrong type. Nothing is escaped.
std::string record_text(std::string_view stack, std::string_view extra = "", std::string_view sha = digest,
                        std::string_view phase = "installed", std::string_view version = "1") {
    return "{\"version\":" + std::string(version) + ",\"stack\":\"" + std::string(stack) +
           "\",\"ownership\":\"created\",\"cliSha256\":\"" + std::string(sha) + "\",\"phase\":\"" + std::string(phase) +
           "\"" + std::string(extra) + "}";
}

TEST(LocalEvalRecord, ReadsOnlyAFullyValidRecord) {
    // 1 + 126 + 1 = 128 characters, the longest id allowed, with both permitted punctuation marks
    // in it.
    const std::string longest = "a" + std::string(126, '-') + "_";
    struct Case {
        const char* name;
        std::string text;
        std::optional<RecordedBackEnd> read;
    };
    // The second case lists its keys in the reverse of the written order, showing that order does
    // not matter on reading. Most refusals change one thing in an otherwise good record:
    // "Installed" differs from a valid phase only in case, and 256 is the first number too big for
    // the eight-bit version field.
    const Case cases[] = {
        {"plain", record_text("stack-1"), RecordedBackEnd{"stack-1", LocalEvalOwnership::created, false, LocalEvalPhase::installed}},
        {"connected, shared, signed in",
         R"({"connected":true,"phase":"signed-in","cliSha256":")" + digest + R"(","ownership":"shared","stack":"S_2","version":1})",
         RecordedBackEnd{"S_2", LocalEvalOwnership::shared, true, LocalEvalPhase::signed_in}},
        {"connected false", record_text("s", ",\"connected\":false"),
         RecordedBackEnd{"s", LocalEvalOwnership::created, false, LocalEvalPhase::installed}},
        {"app opened", record_text("s", "", digest, "app-opened"),
         RecordedBackEnd{"s", LocalEvalOwnership::created, false, LocalEvalPhase::app_opened}},
        {"provider validated", record_text("s", "", digest, "provider-validated"),
         RecordedBackEnd{"s", LocalEvalOwnership::created, false, LocalEvalPhase::provider_validated}},
        {"a 128-character stack id", record_text(longest),
         RecordedBackEnd{longest, LocalEvalOwnership::created, false, LocalEvalPhase::installed}},
        {"version 2", record_text("s", "", digest, "installed", "2"), std::nullopt},
        {"version as text", record_text("s", "", digest, "installed", "\"1\""), std::nullopt},
        {"version 256", record_text("s", "", digest, "installed", "256"), std::nullopt},
        {"an extra key", record_text("s", ",\"note\":1"), std::nullopt},
        {"a duplicate key", record_text("s", ",\"stack\":\"s\""), std::nullopt},
        {"upper-case digest", record_text("s", "", std::string(64, 'A')), std::nullopt},
        {"63-character digest", record_text("s", "", std::string(63, 'a')), std::nullopt},
        {"129-character stack id", record_text(std::string(129, 'a')), std::nullopt},
        {"stack id starting with -", record_text("-s"), std::nullopt},
        {"stack id starting with _", record_text("_s"), std::nullopt},
        {"empty stack id", record_text(""), std::nullopt},
        {"stack id with a dot", record_text("a.b"), std::nullopt},
        {"unknown phase", record_text("s", "", digest, "Installed"), std::nullopt},
        {"missing phase", R"({"version":1,"stack":"s","ownership":"created","cliSha256":")" + digest + "\"}", std::nullopt},
        {"trailing text", record_text("s") + "x", std::nullopt},
        {"not JSON", "{", std::nullopt},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so no record from an earlier case can be read by mistake.
        TempDir root;
        root.write(".zephlin-local-eval.json", c.text);
        // Comparing whole optionals covers both outcomes: a refused record equals nullopt, an
        // accepted one must match in all four fields.
        EXPECT_EQ(read_local_eval_record(root.path()), c.read) << c.name;
    }
    // No file at all, as opposed to the unusable files above.
    TempDir empty;
    EXPECT_FALSE(read_local_eval_record(empty.path()));
}

TEST(LocalEvalRecord, SavingAndMarkingWriteTheExactRecord) {
    TempDir root;
    auto saved = save_local_eval_record(root.path(), "stack-1", LocalEvalOwnership::created, digest);
    ASSERT_TRUE(saved);
    // The extra parentheses stop the preprocessor from splitting the braces' commas into separate
    // macro arguments.
    EXPECT_EQ(*saved, (RecordedBackEnd{"stack-1", LocalEvalOwnership::created, false, LocalEvalPhase::installed}));
    // Comparing the whole text fixes what the reader would let pass, such as another key order or
    // a written-out "connected":false.
    EXPECT_EQ(read_file(root / ".zephlin-local-eval.json"),
              R"({"version":1,"stack":"stack-1","ownership":"created","cliSha256":")" + digest + R"(","phase":"installed"})");

    auto marked = mark_back_end_connected(root.path(), "stack-1");
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->connected);
    EXPECT_EQ(read_file(root / ".zephlin-local-eval.json"),
              R"({"version":1,"stack":"stack-1","ownership":"created","cliSha256":")" + digest +
                  R"(","phase":"installed","connected":true})");

    // The same stack set up again keeps the connection; another stack starts unconnected.
    auto again = save_local_eval_record(root.path(), "stack-1", LocalEvalOwnership::shared, other_digest);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->connected);
    EXPECT_EQ(again->ownership, LocalEvalOwnership::shared);
    auto other = save_local_eval_record(root.path(), "stack-2", LocalEvalOwnership::created, digest);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->connected);
    // Searches for the key itself, because a false value has to be left out of the file, not just
    // read as false. No other part of this record contains the word.
    EXPECT_EQ(read_file(root / ".zephlin-local-eval.json").find("connected"), std::string::npos);
    // A finished save leaves no temporary file, since the rename turns it into the record.
    EXPECT_FALSE(std::filesystem::exists(root / ".zephlin-local-eval.json.tmp"));
}

TEST(LocalEvalRecord, MarkingKeepsTheStoredPhase) {
    TempDir root;
    // Planted as text because save_local_eval_record can only write the installed phase.
    root.write(".zephlin-local-eval.json", record_text("s", "", digest, "signed-in"));
    auto marked = mark_back_end_connected(root.path(), "s");
    ASSERT_TRUE(marked);
    EXPECT_EQ(*marked, (RecordedBackEnd{"s", LocalEvalOwnership::created, true, LocalEvalPhase::signed_in}));
    // The expected text is the planted record plus `connected`, so a change to the ownership or
    // digest would fail here too.
    EXPECT_EQ(read_file(root / ".zephlin-local-eval.json"), record_text("s", ",\"connected\":true", digest, "signed-in"));
}

TEST(LocalEvalRecord, RefusalsLeaveTheFileAsItWas) {
    TempDir root;
    const std::string stored = record_text("s", ",\"connected\":true");
    root.write(".zephlin-local-eval.json", stored);
    struct Case {
        const char* name;
        std::function<std::expected<RecordedBackEnd, commands::Problem>()> act;
        commands::Problem problem;
    };
    // Each call is wrapped in a lambda so that it runs inside the loop, with its checks right
    // after it, and not while the table is being built.
    const Case cases[] = {
        {"an upper-case digest",
         [&] { return save_local_eval_record(root.path(), "s", LocalEvalOwnership::created, std::string(64, 'A')); },
         commands::make_problem(std::string(invalid_digest_sentence))},
        {"a short digest",
         [&] { return save_local_eval_record(root.path(), "s", LocalEvalOwnership::created, std::string(63, 'a')); },
         commands::make_problem(std::string(invalid_digest_sentence))},
        {"a stack id that could not be read back",
         [&] { return save_local_eval_record(root.path(), "-s", LocalEvalOwnership::created, digest); },
         commands::make_problem_with_detail(std::string(save_record_sentence), "invalid stack id")},
        {"marking another stack", [&] { return mark_back_end_connected(root.path(), "t"); },
         commands::make_problem(std::string(no_record_sentence))},
    };
    // The cases share one root that is never reset, so each depends on the one before having left
    // the file alone.
    for (const auto& c : cases) {
        auto refused = c.act();
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), c.problem) << c.name;
        EXPECT_EQ(read_file(root / ".zephlin-local-eval.json"), stored) << c.name;
    }
    // Marking needs a record to change; with none there it must refuse and not create one.
    TempDir none;
    EXPECT_EQ(mark_back_end_connected(none.path(), "s").error(), commands::make_problem(std::string(no_record_sentence)));
    EXPECT_FALSE(std::filesystem::exists(none / ".zephlin-local-eval.json"));
}

TEST(LocalEvalRecord, AFailedWriteIsReportedWithItsCause) {
    TempDir root;
    const std::string stored = record_text("s");
    root.write(".zephlin-local-eval.json", stored);
    // A folder where the temporary file goes stops the write.
    std::filesystem::create_directories(root / ".zephlin-local-eval.json.tmp");
    // The stack id and digest are both valid, so the call gets past the argument checks and fails
    // in the write itself.
    auto failed = save_local_eval_record(root.path(), "t", LocalEvalOwnership::created, digest);
    ASSERT_FALSE(failed);
    // The sentence is fixed and compared exactly. The detail is the writer's own text, so it only
    // has to be there and not be empty.
    EXPECT_EQ(failed.error().said, save_record_sentence);
    ASSERT_TRUE(failed.error().detail);
    EXPECT_FALSE(failed.error().detail->empty());
    EXPECT_EQ(read_file(root / ".zephlin-local-eval.json"), stored);
}

TEST(LocalEvalRecord, AReaderNeverFindsTheRecordMissingWhileItIsRewritten) {
    TempDir root;
    // The first save comes before the reader starts; otherwise the reader could count the time
    // before any record existed.
    ASSERT_TRUE(save_local_eval_record(root.path(), "s", LocalEvalOwnership::created, digest));
    std::atomic<bool> writing{true};
    std::atomic<int> missing{0};
    std::jthread reader([&] {
        while (writing.load()) {
            // The reader answers none for a damaged file as well as a missing one, so a
            // half-written record would be counted too.
            if (!read_local_eval_record(root.path())) ++missing;
        }
    });
    for (int i = 0; i < 100; ++i) {
        // Even rounds mark and odd rounds save, 50 of each, so both ways of rewriting the file run
        // against the reader. Round 0 can mark because the record was saved above.
        ASSERT_TRUE(i % 2 == 0 ? mark_back_end_connected(root.path(), "s")
                               : save_local_eval_record(root.path(), "s", LocalEvalOwnership::shared, digest));
    }
    // The reader loops until this flag drops, so it must be cleared before the join. After the
    // join the count can no longer change.
    writing.store(false);
    reader.join();
    EXPECT_EQ(missing.load(), 0);
}

TEST(LocalEvalRecord, AWriterKilledBeforeItsRenameLeavesThePreviousRecord) {
    TempDir root;
    ASSERT_TRUE(save_local_eval_record(root.path(), "before", LocalEvalOwnership::created, digest));
    // Taken before the fork, so it shows what the child must leave untouched.
    const auto stored = read_file(root / ".zephlin-local-eval.json");

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // The hook is set only in the child's copy of the process, so the parent's save at the end
    // runs without it. SIGKILL cannot be caught, so no cleanup code gets to run. _exit is reached
    // only if the hook never fires, and it skips the exit handlers inherited from the test
    // program.
    if (child == 0) {
        // The child writer dies with the new record complete in its temporary file, unrenamed.
        stack::set_before_record_rename_for_testing([](const std::filesystem::path&) { ::raise(SIGKILL); });
        (void)save_local_eval_record(root.path(), "after", LocalEvalOwnership::shared, digest);
        ::_exit(0);
    }
    int status = 0;
    // Waiting makes sure the child is gone before its files are looked at, and also reaps it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Proves that the child died in the hook. Had the save completed or been refused, the child
    // would have exited normally with 0 and the checks below would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer reached its rename";

    EXPECT_EQ(read_file(root / ".zephlin-local-eval.json"), stored);
    const auto recorded = read_local_eval_record(root.path());
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->stack, "before");
    // The temporary file left behind does not stand in the way of the next save.
    ASSERT_TRUE(save_local_eval_record(root.path(), "after", LocalEvalOwnership::shared, digest));
    // The id tells the two records apart: "before" came from the parent's first save, "after" from
    // this one.
    EXPECT_EQ(read_local_eval_record(root.path())->stack, "after");
}

TEST(LocalEvalRecord, StackIdsAndWriterSteps) {
    for (const char* good : {"a", "Z9", "a-b_c", "0"}) EXPECT_EQ(recorded_stack_id(good), std::optional<std::string>(good));
    // "ä" is outside ASCII and fails at its first byte; the others break the rule by being empty,
    // by their first character, or by a space, slash or dot.
    for (const char* bad : {"", "-a", "_a", "a b", "a/b", "a.b", "ä"}) EXPECT_FALSE(recorded_stack_id(bad)) << bad;
    // The two sides of the length limit: 128 characters come back unchanged, 129 give nothing.
    EXPECT_EQ(recorded_stack_id(std::string(128, 'x')), std::string(128, 'x'));
    EXPECT_FALSE(recorded_stack_id(std::string(129, 'x')));

    std::string text;
    // The writer puts its output into `text`, which therefore has to be declared first and outlive
    // it.
    json::JsonWriter writer(text);
    writer.begin_object();
    write_engine_entry(writer, "engine", engine::Engine::podman);
    write_phase_entry(writer, "phase", LocalEvalPhase::provider_validated);
    write_ownership_entry(writer, "ownership", LocalEvalOwnership::shared);
    writer.end_object();
    EXPECT_EQ(text, R"({"engine":"podman","phase":"provider-validated","ownership":"shared"})");
    // Goes through write_json for RecordedBackEnd, whose key order puts the phase before
    // `connected` and which has no version or digest.
    EXPECT_EQ(json::to_json_text(RecordedBackEnd{"s", LocalEvalOwnership::created, true, LocalEvalPhase::app_opened}),
              R"({"stack":"s","ownership":"created","phase":"app-opened","connected":true})");
}

}  // namespace
}  // namespace zephlin::intelligence
