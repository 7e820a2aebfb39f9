/*
 * Runs saves and loads of the credential file against real temporary folders, judging results by
 * the loaded record, the raw bytes, the permission bits and the exact failure text. Records come
 * from google_record and xai_record, and posix_options supplies the system and the lock wait. The
 * tests of a contended lock first save a record, then let HeldLock take the lock from a child
 * process, so that a blocked, timed-out or canceled save can be shown to have left the earlier
 * record alone. The Windows privacy step runs on the same machine, with a fake PowerShell found
 * through the search path option.
 */
#include "providers/model_oauth.h"

#include "platform/process/process.h"
#include "stack/test_support.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace zephlin::providers {
namespace {

using namespace std::chrono_literals;
using zephlin::testing::read_file;
using zephlin::testing::TempDir;

// Which text appears shows how far a load got: the file has to be read, then parsed, before its
// values are judged. So version 256, which does not fit the field, reads as unreadable, while
// version 2 parses and is a mismatch.
constexpr std::string_view unavailable = "The saved provider sign-in is unavailable. Sign in again.";
constexpr std::string_view unreadable = "The saved provider sign-in is unreadable. Sign in again.";
constexpr std::string_view mismatch = "The saved sign-in does not match this provider. Sign in again.";

// Uses lstat so that a link reports its own mode and not that of its target. The mask drops the
// file type bits: a regular file with mode 0100600 gives 0600. A failed call is recorded but does
// not stop the test; the zeroed struct then gives 0.
unsigned file_mode(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Fills both optional fields, so a round trip through JSON or the file also covers them.
Credentials google_record(std::string access = "ya29.access") {
    Credentials c;
    c.session_id = std::string(43, 's');
    c.provider = "google";
    c.client_id = "client.apps.example";
    c.client_secret = "GOCSPX-secret";
    c.access_token = std::move(access);
    c.refresh_token = "1//refresh";
    c.expires_at = 1700000000000;
    c.scope = "https://www.googleapis.com/auth/cloud-platform";
    c.quota_project = "my-project";
    c.proxy_token = std::string(43, 'p');
    return c;
}

// Leaves both optional fields absent and keeps the values short enough to spell out the whole JSON
// text. The expiry, 5 ms after the Unix epoch, is long past, yet the record still has to load.
Credentials xai_record() {
    Credentials c;
    c.session_id = "sess";
    c.provider = "xai";
    c.client_id = "xai-client";
    c.access_token = "xai-access";
    c.refresh_token = "xai-refresh";
    c.expires_at = 5;
    c.scope = "api";
    c.proxy_token = "proxy";
    return c;
}

// Pins the system to Linux, so the privacy step sets the folder's mode and starts no PowerShell.
// The wait is a parameter because a timeout test wants it short (300 ms), while a writer that must
// get the lock in the end wants it long (30 s).
ModelOAuthOptions posix_options(std::chrono::milliseconds wait = 5s) {
    ModelOAuthOptions o;
    o.host = fs::HostSystem::linux;
    o.lock_wait = wait;
    return o;
}

// Comparing the whole text fixes the key order and the absence of spaces, and shows that an absent
// optional is left out instead of being written as null.
TEST(Credentials, WrittenCompactInOrderWithoutAbsentOptionals) {
    EXPECT_EQ(json::to_json_text(xai_record()),
              R"({"version":1,"sessionId":"sess","provider":"xai","clientId":"xai-client","accessToken":"xai-access",)"
              R"("refreshToken":"xai-refresh","expiresAt":5,"scope":"api","proxyToken":"proxy"})");
    // Only the surroundings of the two optional keys are checked here; the round trip below
    // compares every field through the defaulted equality.
    auto google = json::to_json_text(google_record());
    EXPECT_NE(google.find(R"("clientId":"client.apps.example","clientSecret":"GOCSPX-secret","accessToken")"),
              std::string::npos);
    EXPECT_NE(google.find(R"("scope":"https://www.googleapis.com/auth/cloud-platform","quotaProject":"my-project",)"
                          R"("proxyToken")"),
              std::string::npos);
    EXPECT_EQ(*parse_credentials(google), google_record());
}

TEST(LoadModelOAuth, AcceptsAndRefusesRecords) {
    // Keys shared by the cases, without the opening brace: a case writes its own keys first, then
    // appends this and a closing brace. It already holds `accessToken`, which is how the repeated
    // key case gets its second one. The expiry cases spell out their whole record, since adding
    // this would repeat `expiresAt` and make them fail for the wrong reason.
    const std::string base =
        R"("sessionId":"s","clientId":"c","accessToken":"a","expiresAt":1,"scope":"x")";
    struct Case {
        std::string name;
        std::optional<std::string> file;  // none: no file at all
        std::string provider;
        std::string_view failure;         // empty: loads
    };
    // The array case lists eleven values in the order of the struct's fields, nulls for the absent
    // optionals included, to show that a record given by position is refused. The expired case has
    // `expiresAt` 1 and loads.
    const Case cases[] = {
        {"no file", std::nullopt, "google", unavailable},
        {"null optionals, keys in any order",
         R"({"proxyToken":"p","refreshToken":"r","provider":"google","version":1,"clientSecret":null,"quotaProject":null,)" + base + "}",
         "google", ""},
        {"unknown keys", R"({"version":1,"provider":"xai","refreshToken":"r","proxyToken":"p","extra":[1],)" + base + "}", "xai", ""},
        {"expired long ago", R"({"version":1,"provider":"xai","refreshToken":"r","proxyToken":"p",)" + base + "}", "xai", ""},
        {"version 2", R"({"version":2,"provider":"xai","refreshToken":"r","proxyToken":"p",)" + base + "}", "xai", mismatch},
        {"other provider", R"({"version":1,"provider":"xai","refreshToken":"r","proxyToken":"p",)" + base + "}", "google", mismatch},
        {"provider case", R"({"version":1,"provider":"Google","refreshToken":"r","proxyToken":"p",)" + base + "}", "google", mismatch},
        {"empty refresh token", R"({"version":1,"provider":"xai","refreshToken":"","proxyToken":"p",)" + base + "}", "xai", mismatch},
        {"empty proxy token", R"({"version":1,"provider":"xai","refreshToken":"r","proxyToken":"",)" + base + "}", "xai", mismatch},
        {"repeated key", R"({"version":1,"provider":"xai","refreshToken":"r","proxyToken":"p","accessToken":"b",)" + base + "}", "xai", unreadable},
        {"missing required key", R"({"version":1,"provider":"xai","refreshToken":"r",)" + base + "}", "xai", unreadable},
        {"null required key", R"({"version":1,"provider":"xai","refreshToken":"r","proxyToken":null,)" + base + "}", "xai", unreadable},
        {"negative expiry", R"({"version":1,"provider":"xai","refreshToken":"r","proxyToken":"p","sessionId":"s","clientId":"c","accessToken":"a","expiresAt":-1,"scope":"x"})", "xai", unreadable},
        {"fractional expiry", R"({"version":1,"provider":"xai","refreshToken":"r","proxyToken":"p","sessionId":"s","clientId":"c","accessToken":"a","expiresAt":1.5,"scope":"x"})", "xai", unreadable},
        {"version 256", R"({"version":256,"provider":"xai","refreshToken":"r","proxyToken":"p",)" + base + "}", "xai", unreadable},
        {"wrong type", R"({"version":"1","provider":"xai","refreshToken":"r","proxyToken":"p",)" + base + "}", "xai", unreadable},
        {"not an object", R"([1,"s","xai","c",null,"a","r",1,"x",null,"p"])", "xai", unreadable},
        {"not JSON", "{", "xai", unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case keeps one case's file from being found by the next, which
        // matters most for the case that writes no file.
        TempDir root;
        if (c.file) root.write(".zephlin/model-oauth.json", *c.file);
        auto loaded = load_model_oauth(root.path(), c.provider);
        // The loading cases share the refresh token "r" and have no client secret, be it null or
        // missing, so the same checks serve them all.
        if (c.failure.empty()) {
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(loaded->refresh_token, "r");
            EXPECT_EQ(loaded->client_secret, std::nullopt);
        } else {
            // Has to stop the test when the load succeeded, because reading the error of a result
            // that holds a value is undefined.
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), c.failure);
        }
    }
}

// Saves a Google record and then an xAI one into the same folder, so the second save has to
// replace a longer file written for another provider.
TEST(SaveModelOAuth, ReplacesTheWholeRecordPrivately) {
    TempDir root;
    const std::atomic<bool> cancel{false};
    ASSERT_TRUE(save_model_oauth(root.path(), google_record(), cancel, posix_options()));
    EXPECT_EQ(*load_model_oauth(root.path(), "google"), google_record());
    EXPECT_EQ(file_mode(model_oauth_path(root.path())), 0600u);
    EXPECT_EQ(file_mode(root / ".zephlin"), 0700u);
    EXPECT_TRUE(std::filesystem::is_regular_file(root / ".zephlin" / "model-oauth.json.lock" / "owner.lock"));

    // A folder opened up since is closed again by the next save.
    std::filesystem::permissions(root / ".zephlin", std::filesystem::perms::all);
    ASSERT_TRUE(save_model_oauth(root.path(), xai_record(), cancel, posix_options()));
    EXPECT_EQ(file_mode(root / ".zephlin"), 0700u);
    // Comparing raw bytes shows that nothing of the longer Google record is left behind the
    // shorter xAI one.
    EXPECT_EQ(read_file(model_oauth_path(root.path())), json::to_json_text(xai_record()));
    // The file holds one record in total, not one per provider, so saving xAI ends the Google
    // sign-in.
    EXPECT_EQ(load_model_oauth(root.path(), "google").error(), mismatch);
    // Nothing but the record and its lock folder is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / ".zephlin"), {}), 2);
}

TEST(SaveModelOAuth, RefusesRedirectedFoldersAndLocksWithoutWriting) {
    const std::atomic<bool> cancel{false};
    // `arrange` is a plain function pointer, so the lambdas below must not capture; what they need
    // comes in as arguments. `elsewhere` is a second folder that serves as the target of the
    // links.
    struct Case {
        std::string name;
        void (*arrange)(const TempDir& root, const std::filesystem::path& elsewhere);
        std::string failure;
    };
    // Failures of the credential folder carry no "Could not save" prefix, because the folder is
    // secured before the lock is tried; failures of the lock do carry it.
    const Case cases[] = {
        {"credential folder is a link",
         [](const TempDir& root, const auto& elsewhere) { std::filesystem::create_directory_symlink(elsewhere, root / ".zephlin"); },
         "The provider credential directory must be a plain directory."},
        {"credential folder is a file", [](const TempDir& root, const auto&) { root.write(".zephlin", "x"); },
         "Not a directory (os error 20)"},
        {"lock file is a link",
         [](const TempDir& root, const auto& elsewhere) {
             std::filesystem::create_directories(root / ".zephlin/model-oauth.json.lock");
             // The target does not exist, so opening the lock through the link with creation
             // allowed would make a file in `elsewhere`, which the emptiness check below would
             // catch.
             std::filesystem::create_symlink(elsewhere / "target", root / ".zephlin/model-oauth.json.lock/owner.lock");
         },
         "Could not save provider sign-in: Invalid credential lock file."},
        {"lock file is a folder",
         [](const TempDir& root, const auto&) {
             std::filesystem::create_directories(root / ".zephlin/model-oauth.json.lock/owner.lock");
         },
         "Could not save provider sign-in: Invalid credential lock file."},
        {"lock folder is a file", [](const TempDir& root, const auto&) { root.write(".zephlin/model-oauth.json.lock", ""); },
         "Could not save provider sign-in: Invalid credential lock directory."},
        {"lock folder is a link",
         [](const TempDir& root, const auto& elsewhere) {
             std::filesystem::create_directories(root / ".zephlin");
             std::filesystem::create_directory_symlink(elsewhere, root / ".zephlin/model-oauth.json.lock");
         },
         "Could not save provider sign-in: Invalid credential lock directory."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        TempDir elsewhere;
        c.arrange(root, elsewhere.path());
        auto saved = save_model_oauth(root.path(), google_record(), cancel, posix_options());
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), c.failure);
        // Also holds when `.zephlin` is a file: a path below a file counts as not existing and
        // does not throw. When `.zephlin` is a link, the check looks through it into `elsewhere`.
        EXPECT_FALSE(std::filesystem::exists(root / ".zephlin" / "model-oauth.json"));
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    }
}

// The flag is already up when the second save starts. The xAI record saved before it gives the
// canceled save something it could have damaged.
TEST(SaveModelOAuth, CanceledAttemptWritesNothing) {
    TempDir root;
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(save_model_oauth(root.path(), xai_record(), cancel, posix_options()));
    cancel = true;
    auto saved = save_model_oauth(root.path(), google_record(), cancel, posix_options());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Sign-in was canceled.");
    EXPECT_EQ(*load_model_oauth(root.path(), "xai"), xai_record());
}

// Another process holding the credential lock: a python helper takes an exclusive flock on
// owner.lock, says so, and holds it until its standard input closes; before letting go it prints
// what the credential file held at that moment.
class HeldLock {
public:
    // Returns only after the helper has printed "locked", so a test may count on the lock being
    // held from the next statement on. The folder is created first because Python's open makes the
    // lock file but not its parent. Mode a+ creates the file if needed and does not truncate it.
    explicit HeldLock(const std::filesystem::path& root) {
        const auto lock_folder = root / ".zephlin" / "model-oauth.json.lock";
        std::filesystem::create_directories(lock_folder);
        process::Command command;
        command.argv = {"python3", "-S", "-c",
                        "import fcntl, sys\n"
                        "f = open(sys.argv[1], 'a+')\n"
                        "fcntl.flock(f.fileno(), fcntl.LOCK_EX)\n"
                        "print('locked', flush=True)\n"
                        "sys.stdin.read()\n"
                        "try:\n"
                        "    seen = open(sys.argv[2]).read()\n"
                        "except OSError:\n"
                        "    seen = 'nothing'\n"
                        "print('seen ' + seen, flush=True)\n",
                        (lock_folder / "owner.lock").string(), model_oauth_path(root).string()};
        // The helper holds the lock for as long as its read of standard input blocks; with the
        // input closed from the start it would let go at once.
        command.keep_stdin_open = true;
        command.time_limit = 60s;  // a safety net only
        auto started = process::spawn(command);
        // A constructor has no result to return, so a helper that cannot start ends the test by an
        // exception before anything relies on the lock.
        if (!started) throw std::runtime_error(started.error());
        process_.emplace(std::move(*started));
        auto line = process_->next_line();
        // Covers a helper that ended without output as well as one whose first line is something
        // else, such as a Python error.
        if (!line || line->text != "locked") throw std::runtime_error("the lock helper did not take the lock");
    }

    // Lets go of the lock; what the helper saw in the credential file while it still held it.
    std::string release() {
        // End of input wakes the helper, which reads the credential file, prints it and exits; the
        // exit closes its file and so drops the lock. The read comes before the exit, so its
        // result dates from while the lock was held.
        process_->close_stdin();
        std::string seen;
        // Reads until the output ends and keeps the standard output line that starts with "seen ",
        // cutting those five characters: "seen nothing" gives "nothing". One line is enough
        // because the record is written compact, without line breaks.
        while (auto line = process_->next_line()) {
            if (line->stream == process::Stream::out && line->text.starts_with("seen ")) seen = line->text.substr(5);
        }
        process_->wait();
        return seen;
    }

private:
    // Optional because the process exists only once the constructor's body has spawned it.
    std::optional<process::RunningProcess> process_;
};

TEST(SaveModelOAuth, WriterWaitsForTheLockOfAnotherProcessAndLosesNothing) {
    TempDir root;
    const std::atomic<bool> cancel{false};
    ASSERT_TRUE(save_model_oauth(root.path(), xai_record(), cancel, posix_options()));
    const std::string before = read_file(model_oauth_path(root.path()));
    // The first save left the folder at 0700. Opening it to 0777 makes the writer's privacy step
    // visible as a change back; without this the loop below would end before the writer had done
    // anything.
    std::filesystem::permissions(root / ".zephlin", std::filesystem::perms::all);

    HeldLock other(root.path());
    // A default result would count as success, so it starts as a failure that only the writer's
    // own result can replace.
    std::expected<void, std::string> saved = std::unexpected(std::string("not run"));
    std::chrono::steady_clock::time_point saved_at;
    // The writer thread sets both variables and this thread reads them after the join, so they
    // need no lock of their own. The 30 s wait leaves room for a slow machine.
    std::jthread writer([&] {
        saved = save_model_oauth(root.path(), google_record(), cancel, posix_options(30s));
        saved_at = std::chrono::steady_clock::now();
    });
    // The privacy step comes just before the lock: once the folder is private again, the writer
    // is at the lock (a safety limit only; it is normally there at once).
    for (auto limit = std::chrono::steady_clock::now() + 20s;
         file_mode(root / ".zephlin") != 0700u && std::chrono::steady_clock::now() < limit;)
        std::this_thread::yield();
    // Taken before the helper is told to let go, so a save that waited for the lock has to end
    // after this moment.
    const auto releasing_at = std::chrono::steady_clock::now();
    const std::string seen_while_held = other.release();
    writer.join();

    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(seen_while_held, before) << "the writer must not write while another process holds the lock";
    EXPECT_GT(saved_at, releasing_at) << "the writer finished while the other process still held the lock";
    EXPECT_EQ(*load_model_oauth(root.path(), "google"), google_record());
}

TEST(SaveModelOAuth, LockHeldPastTheWaitFailsAndKeepsTheRecord) {
    TempDir root;
    const std::atomic<bool> cancel{false};
    ASSERT_TRUE(save_model_oauth(root.path(), xai_record(), cancel, posix_options()));
    HeldLock other(root.path());

    const auto started = std::chrono::steady_clock::now();
    // The helper keeps the lock during the whole call, so the save can end only by running out of
    // its 300 ms.
    auto saved = save_model_oauth(root.path(), google_record(), cancel, posix_options(300ms));
    const auto waited = std::chrono::steady_clock::now() - started;
    other.release();

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Could not save provider sign-in: Resource temporarily unavailable (os error 11)");
    // Only a lower limit is checked, since the measured time also includes the privacy step and
    // any delay by the scheduler.
    EXPECT_GE(waited, 300ms);
    EXPECT_EQ(*load_model_oauth(root.path(), "xai"), xai_record());
}

TEST(SaveModelOAuth, CancelWhileWaitingForTheLockWritesNothing) {
    TempDir root;
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(save_model_oauth(root.path(), xai_record(), cancel, posix_options()));
    HeldLock other(root.path());
    std::expected<void, std::string> saved;
    std::jthread writer([&] { saved = save_model_oauth(root.path(), google_record(), cancel, posix_options(30s)); });
    // The flag goes up while the helper still holds the lock. Even a writer thread that has not
    // started yet therefore sees it when it checks under the lock. In the reverse order the writer
    // could get the lock and save before the flag was set.
    cancel = true;
    other.release();
    writer.join();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Sign-in was canceled.");
    EXPECT_EQ(*load_model_oauth(root.path(), "xai"), xai_record());
}

// Only the privacy step follows the Windows setting here; the lock and the file replacement still
// run on the POSIX system underneath.
TEST(SaveModelOAuth, WindowsFolderIsMadePrivateThroughPowershell) {
    stack::testing::FakePowershell powershell("ZEPHLIN_OAUTH_DIRECTORY,PSModulePath");
    // Set in this process so that the null checked below proves the save removes the variable for
    // the child, and not that it was missing anyway.
    zephlin::testing::ScopedEnv module_path("PSModulePath", "C:\\Users\\me\\Modules");
    ModelOAuthOptions windows = posix_options();
    windows.host = fs::HostSystem::windows;
    windows.search_path_for_testing = powershell.search_path();
    const std::atomic<bool> cancel{false};

    TempDir root;
    powershell.scenario({{"default", {{"exit", 0}}}});
    ASSERT_TRUE(save_model_oauth(root.path(), google_record(), cancel, windows));
    const auto runs = powershell.runs();
    // One save starts PowerShell exactly once.
    ASSERT_EQ(runs.size(), 1u);
    const auto& run = runs[0];
    ASSERT_EQ(run.argv.size(), 4u);
    EXPECT_EQ(run.argv[0], "-NoProfile");
    EXPECT_EQ(run.argv[1], "-NonInteractive");
    EXPECT_EQ(run.argv[2], "-Command");
    EXPECT_TRUE(run.argv[3].starts_with("$ErrorActionPreference='Stop'; $sid="));
    EXPECT_TRUE(run.argv[3].ends_with("Set-Acl -LiteralPath $env:ZEPHLIN_OAUTH_DIRECTORY -AclObject $acl"));
    // The folder reaches the script through an environment variable and not as script text, so
    // quotes or spaces in the path cannot change what the script does.
    EXPECT_EQ(run.env["ZEPHLIN_OAUTH_DIRECTORY"], (root / ".zephlin").string());
    EXPECT_TRUE(run.env["PSModulePath"].is_null());

    // The error text comes with colour codes and a Windows line ending; the message expected below
    // has neither, so both must be removed before the user sees it.
    const nlohmann::json refusal = {{"stderr", "\x1b[31mSet-Acl : Attempted to perform an unauthorized operation.\x1b[0m\r\n"},
                                    {"exit", 1}};
    powershell.scenario({{"default", refusal}});
    auto refused = save_model_oauth(root.path(), xai_record(), cancel, windows);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Zephlin could not make the provider sign-in private to your Windows account. Set-Acl : Attempted to "
              "perform an unauthorized operation.");
    // The refusal comes before the file is touched, so the Google record from the first save still
    // loads.
    EXPECT_EQ(*load_model_oauth(root.path(), "google"), google_record());
}

}  // namespace
}  // namespace zephlin::providers
