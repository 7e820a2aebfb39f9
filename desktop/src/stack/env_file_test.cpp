#include "stack/env_file.h"

#include "platform/runtime/runtime.h"
#include "stack/secrets.h"
#include "testing/gate.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <thread>
#include <vector>

namespace zephlin::stack {
namespace {

using zephlin::testing::TempDir;

const std::string header(env_block_header);

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(EnvRewrite, GoldenFiles) {
    const std::string usable_key = generate_secret();
    struct Case {
        const char* name;
        std::string before;
        EnvValues updates;
        EnvValues drops;
        std::string after;
    };
    const Case cases[] = {
        {"written from nothing", "", {{"A", "1"}}, {}, "\n" + header + "\nA=1\n"},
        {"foreign lines keep their place and order",
         "# my note about APP_PORT\nUSER_KEY=mine\n\nOTHER=2\n",
         {{"APP_PORT", "3010"}, {"B", "x"}},
         {},
         "# my note about APP_PORT\nUSER_KEY=mine\n\nOTHER=2\n\n" + header + "\nAPP_PORT=3010\nB=x\n"},
        {"windows line breaks become bare feeds", "KEEP=1\r\nAPP_PORT=1\r\n", {{"APP_PORT", "2"}}, {},
         "KEEP=1\n\n" + header + "\nAPP_PORT=2\n"},
        {"a bare key line of a written key goes", "APP_PORT\nKEEP\n", {{"APP_PORT", "2"}}, {},
         "KEEP\n\n" + header + "\nAPP_PORT=2\n"},
        {"an old header anywhere is dropped, never doubled",
         header + "\nKEEP=1\n\n" + header + "\nA=old\n", {{"A", "new"}}, {},
         "KEEP=1\n\n" + header + "\nA=new\n"},
        {"trailing empty lines collapse, inner ones stay", "X=1\n\n\nY=2\n\n\n\n", {{"A", "1"}}, {},
         "X=1\n\n\nY=2\n\n" + header + "\nA=1\n"},
        {"drop keys disappear without being written", "A=1\nGONE=2\n  GONE = 3 \n", {{"A", "2"}}, {{"GONE", ""}},
         "\n" + header + "\nA=2\n"},
        {"an earlier block key neither written nor dropped becomes a kept line",
         "\n" + header + "\nA=1\nOLD=7\n", {{"A", "2"}}, {}, "\nOLD=7\n\n" + header + "\nA=2\n"},
        {"a usable stored encryption key survives a new one",
         "KEY_ENCRYPTION_KEY=" + usable_key + "\n", {{"KEY_ENCRYPTION_KEY", "bmV3"}}, {},
         "\n" + header + "\nKEY_ENCRYPTION_KEY=" + usable_key + "\n"},
        {"an unusable stored key does not replace an earlier usable one",
         "KEY_ENCRYPTION_KEY=" + usable_key + "\nKEY_ENCRYPTION_KEY=" + std::string(zero_key_text) + "\n",
         {{"KEY_ENCRYPTION_KEY", "fresh"}}, {}, "\n" + header + "\nKEY_ENCRYPTION_KEY=" + usable_key + "\n"},
        {"a placeholder token is replaced", "WORKER_SHARED_SECRET=" + std::string(development_placeholder_secrets[0]) + "\n",
         {{"WORKER_SHARED_SECRET", "fresh"}}, {}, "\n" + header + "\nWORKER_SHARED_SECRET=fresh\n"},
        {"a stored secret that is not among the updates is never added", "COMPUTER_TOKEN=abc\n", {{"A", "1"}}, {},
         "COMPUTER_TOKEN=abc\n\n" + header + "\nA=1\n"},
        {"comments are kept even when they look like keys", "#APP_PORT=1\n", {{"APP_PORT", "2"}}, {},
         "#APP_PORT=1\n\n" + header + "\nAPP_PORT=2\n"},
        // An editor's byte-order mark is no part of the first key, and the rewrite leaves it out.
        {"a leading byte-order mark goes and its first line counts", "\xEF\xBB\xBF" "APP_PORT=1\nKEEP=1\n",
         {{"APP_PORT", "2"}}, {}, "KEEP=1\n\n" + header + "\nAPP_PORT=2\n"},
        {"a byte-order mark before a kept line", "\xEF\xBB\xBF" "# mine\n", {{"A", "1"}}, {},
         "# mine\n\n" + header + "\nA=1\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir / ".env";
        if (!c.before.empty()) dir.write(".env", c.before);
        auto written = update_env_file(path, c.updates, c.drops);
        ASSERT_TRUE(written) << c.name << ": " << written.error().message;
        EXPECT_EQ(zephlin::testing::read_file(path), c.after) << c.name;
        EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{".env"}) << c.name;
        // Reading back gives what was written.
        std::vector<std::string_view> keys;
        for (const auto& [key, value] : c.updates) keys.push_back(key);
        const auto read_back = read_env_file(path, keys);
        ASSERT_TRUE(read_back) << c.name;
        EXPECT_EQ(read_back->size(), c.updates.size()) << c.name;
    }
}

TEST(EnvRewrite, RefusalsLeaveTheFileByteForByte) {
    TempDir dir;
    const std::string before = "KEEP=1\r\nA=old\n";
    const auto path = dir.write(".env", before);
    for (const auto& updates : {EnvValues{{"A", "line\nbreak"}}, EnvValues{{"A", "cr\rhere"}}, EnvValues{{"B\n", "1"}}}) {
        auto refused = update_env_file(path, updates, {});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, IoErrorKind::invalid_input);
        EXPECT_EQ(refused.error().message, "Zephlin setting names and values must not contain line breaks.");
        EXPECT_EQ(refused.error().message.size(), 62u);
        EXPECT_EQ(zephlin::testing::read_file(path), before);
    }

    // Not UTF-8: read failure with the path in front, nothing written.
    const std::string broken = "A=\xC3\x28\n";
    dir.write(".env", broken);
    auto unreadable = update_env_file(path, {{"A", "1"}}, {});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(unreadable.error().message, path.string() + ": stream did not contain valid UTF-8");
    EXPECT_EQ(zephlin::testing::read_file(path), broken);
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{".env"});
}

TEST(EnvRewrite, FailedWriteLeavesNoTemporaryFile) {
    TempDir dir;
    // The folder of the target is missing: the temporary file cannot be created.
    auto missing = update_env_file(dir / "absent" / ".env", {{"A", "1"}}, {});
    EXPECT_FALSE(missing);
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));

    // A folder where the file should be: the rewrite cannot read it, and the atomic writer's rename
    // fails; either way the folder and its content stay and no temporary file is left.
    std::filesystem::create_directories(dir / ".env");
    dir.write(".env/inside", "x");
    EXPECT_FALSE(update_env_file(dir / ".env", {{"A", "1"}}, {}));
    EXPECT_FALSE(write_file_atomically(dir / ".env", "A=1\n"));
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{".env"});
    EXPECT_EQ(zephlin::testing::read_file(dir / ".env" / "inside"), "x");

    auto no_parent = write_file_atomically(".env", "x");
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().message, "missing parent directory");
}

TEST(EnvRewrite, AtomicWritesAreUserOnly) {
    TempDir dir;
    const auto path = dir.write("secrets.json", "old");
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    ASSERT_TRUE(write_file_atomically(path, "new"));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(zephlin::testing::read_file(path), "new");
}

TEST(EnvRewrite, ConcurrentRewritesOfOneFileKeepEveryKey) {
    TempDir dir;
    const auto path = dir / ".env";
    constexpr int writers = 8;
    constexpr int rounds = 5;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int r = 0; r < rounds; ++r)
                ASSERT_TRUE(update_env_file(path, {{"KEY_" + std::to_string(w), std::to_string(r)}}, {}));
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::string> names;
    for (int w = 0; w < writers; ++w) names.push_back("KEY_" + std::to_string(w));
    std::vector<std::string_view> keys(names.begin(), names.end());
    auto values = read_env_file(path, keys);
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), static_cast<std::size_t>(writers));
    for (const auto& [key, value] : *values) EXPECT_EQ(value, std::to_string(rounds - 1)) << key;
}

TEST(EnvRead, MissingUnreadableAndLineRules) {
    TempDir dir;
    static constexpr std::array<std::string_view, 2> keys = {"K", "E"};
    EXPECT_TRUE(read_env_file(dir / ".env", keys).value().empty());
    dir.write(".env", "K=a=b\r\nE=\nK\n");
    EXPECT_EQ(read_env_file(dir / ".env", keys).value(), (EnvValues{{"K", "a=b"}}));
    // A byte-order mark hides no setting; one anywhere but at the very start is text like any other.
    dir.write(".env", "\xEF\xBB\xBF" "K=1\n\xEF\xBB\xBF" "E=2\n");
    EXPECT_EQ(read_env_file(dir / ".env", keys).value(), (EnvValues{{"K", "1"}}));
    EXPECT_TRUE(read_env_file(dir / ".env", {}).value().empty());
}

// ---- a rewrite that the process's exit overtakes --------------------------------------------

// Opened once exit() has begun: a rewrite waiting on it finds what a rewrite that a command began
// before the quit finds.
zephlin::testing::Gate& exit_began() {
    static auto& gate = *new zephlin::testing::Gate;
    return gate;
}
zephlin::testing::Gate& rewrite_began() {
    static auto& gate = *new zephlin::testing::Gate;
    return gate;
}

bool rewrite_once_exiting(std::filesystem::path path) {
    rewrite_began().open();
    exit_began().wait();
    return update_env_file(path, {{"B", "2"}}, {}).has_value();
}

// In a process whose task runtime starts before its first rewrite, as the program's does, the
// runtime's exit handler stops its threads only after what was first made later is destroyed; a
// rewrite still running then must find its file's lock. Ends this process: 0 when that rewrite
// wrote its key beside the first one's.
[[noreturn]] void exit_during_a_rewrite(std::filesystem::path path) {
    (void)runtime::default_runtime();
    (void)exit_began();
    (void)rewrite_began();
    std::atexit([] { exit_began().open(); });  // runs once what the first rewrite made is destroyed
    if (!update_env_file(path, {{"A", "1"}}, {})) std::_Exit(2);
    runtime::spawn_task([](std::filesystem::path path) -> asio::awaitable<void> {
        const bool written = (co_await runtime::run_blocking(rewrite_once_exiting, path)).value_or(false);
        static constexpr std::array<std::string_view, 2> keys = {"A", "B"};
        const bool both = try_read_env_file(path, keys) == EnvValues{{"A", "1"}, {"B", "2"}};
        std::filesystem::remove_all(path.parent_path());
        if (!written || !both) std::_Exit(3);
    }(std::move(path)));
    rewrite_began().wait();
    std::exit(0);
}

TEST(EnvRewriteDeathTest, ARewriteThatExitOvertakesStillHasItsLock) {
    // A fresh copy of this program, whose default runtime starts in the test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const TempDir dir;  // removed by the rewrite's task: exit() destroys no local
            exit_during_a_rewrite(dir / ".env");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AppSettingsProblem, DropsTheCause) {
    const auto problem = app_settings_unreadable_problem(IoError{IoErrorKind::other, "denied"});
    EXPECT_EQ(problem.said,
              "Zephlin couldn't read this installation's app settings. Check access to its folder, then choose Connect "
              "apps.");
    EXPECT_FALSE(problem.detail);
}

}  // namespace
}  // namespace zephlin::stack
