// The real program in its two Recorder modes, over real pipes: the native-messaging host with a
// last launched installation whose stack answers (fake engine, loopback servers on both ports),
// and the install mode against a temporary home.

#include "engine/test_helpers.h"
#include "platform/process/process.h"
#include "recorder/recorder_install.h"
#include "recorder/recorder_test_support.h"
#include "testing/build_paths.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

namespace zephlin::recorder {
namespace {

using engine::testing::answer;
using engine::testing::FakeTools;
using testing::ConnectServer;
using zephlin::testing::TempDir;

// Runs the built program as a child process and compares its exit code, stdout and stderr with
// exact expected text. For host mode, framed messages go in on stdin and the replies must come
// back as the same kind of frame, with diagnostics kept to stderr. RunningInstallation supplies
// the files, the fake docker and the two loopback servers that the child reaches through its
// environment alone, so it has to outlive each run. Install mode is judged by the paths it prints
// and the files it leaves in a temporary home.
const std::string program_allowed = "chrome-extension://hbkdpmagfleocnijhkbpamdgoflecnij/";
const std::string program_host = "ai.quorvantis.zephlin.recorder";

// Builds one message as a 4-byte length in the machine's own byte order followed by the body. On a
// little-endian machine "42" becomes 02 00 00 00 and then the two characters. The length counts
// only the body, not the prefix.
std::string program_frame(std::string_view body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string out(4, '\0');
    std::memcpy(out.data(), &length, 4);
    out.append(body);
    return out;
}

// Puts the program's path at argv[0], so the first entry of `args` lands at argv[1]. Tests keep
// the returned command and change its stdin or arguments between runs.
process::Command program(std::vector<std::string> args, std::map<std::string, std::string> env) {
    process::Command command;
    command.argv = {zephlin::testing::program_path().string()};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    // Only what the test gives: no proxy, engine or desktop settings of the machine leak in.
    command.environment.inherit = false;
    // With nothing inherited, a variable left out here is unset in the child, which is how a test
    // expresses a missing setting.
    command.environment.set = std::move(env);
    // Bounds a host that keeps waiting for input, so a hang cannot stall the suite.
    command.time_limit = std::chrono::seconds(60);
    return command;
}

// A last launched installation whose stack is up: its records, the server and the app answering
// on their ports, and the fake docker reporting both ports published by `server`.
struct RunningInstallation {
    // Must stay declared before `config` and `root`, whose initialisers call `tools.root()`;
    // members are initialised in declaration order.
    FakeTools tools;
    ConnectServer server;
    ConnectServer app;
    std::filesystem::path config = tools.root() / "config";
    std::filesystem::path root = tools.root() / "installs" / "mine";

    // Both servers are already listening when this body runs, so their ephemeral ports can be
    // written into `.env` and into the docker output. The two places have to name the same ports
    // to describe one stack.
    RunningInstallation() {
        std::filesystem::create_directories(root);
        std::ofstream(root / ".zephlin-deployment") << R"({"version":"v0.3.2","layout":["docker-compose.yml"]})";
        std::ofstream(root / ".zephlin-project.json") << R"({"project":"mystack"})";
        std::ofstream(root / ".env") << "APP_PORT=" << app.port() << "\nSERVER_PORT=" << server.port() << "\n";
        // The record is a bare JSON string, not an object; `dump()` adds the quotes and escapes
        // whatever the path needs.
        const std::string record = nlohmann::json(root.string()).dump();
        std::filesystem::create_directories(config / "ai.quorvantis.zephlin.desktop");
        std::ofstream(config / "ai.quorvantis.zephlin.desktop" / "last-launched-root.json") << record;
        tools.install("docker");
        // Two docker calls are scripted: the version query and anything starting with `compose`.
        // Any other call falls to the default, which prints "unexpected" and exits 1, so a new
        // docker call in the program shows up as a failure here.
        tools.scenario("docker",
                       {{"rules",
                         {answer(engine::testing::version_args, "1.43\n"),
                          {{"prefix", {"compose"}},
                           {"stdout", "server\t127.0.0.1:" + std::to_string(server.port()) + "->3001/tcp, 127.0.0.1:" +
                                          std::to_string(app.port()) + "->3000/tcp\n"}}}},
                        {"default", {{"stderr", "unexpected"}, {"exit", 1}}}});
    }
    // PATH holds only the fake tools' folder, so a lookup of `docker` through PATH cannot reach a
    // real one.
    std::map<std::string, std::string> env() const {
        return {{"PATH", tools.bin().string()},
                {"HOME", tools.home().string()},
                {"XDG_CONFIG_HOME", config.string()},
                {"ZEPHLIN_FAKE_DIR", tools.scenarios().string()}};
    }
};

TEST(RecorderProgram, HostModeServesTheRunningInstallation) {
    RunningInstallation installation;
    auto command = program({program_allowed}, installation.env());
    // Five messages share one input stream, which shows that the host keeps reading after a bad
    // one. `42` is valid JSON but not an object, and `record` is a type the host does not know;
    // both get `unknown-message` instead of ending the run.
    command.stdin_bytes = program_frame(R"({"type":"ping"})") + program_frame(R"({"type":"address"})") + program_frame(R"({"type":"handoff"})") +
                          program_frame("42") + program_frame(R"({"type":"record"})");
    auto run = process::run(command);
    ASSERT_TRUE(run) << run.error();
    const std::string url = installation.app.address();
    EXPECT_EQ(run->status.code, 0u) << run->err;
    // Replies are compared byte for byte and in request order, so the alphabetical order of the
    // keys is part of the expectation.
    EXPECT_EQ(run->out, program_frame(R"({"available":true,"ok":true})") + program_frame(R"({"ok":true,"zephlinUrl":")" + url + R"("})") +
                            program_frame(R"({"code":"ZX-42","ok":true,"zephlinUrl":")" + url + R"("})") +
                            program_frame(R"({"error":"unknown-message","ok":false})") +
                            program_frame(R"({"error":"unknown-message","ok":false})"));
    EXPECT_EQ(run->err, "");
    // ConnectServer records POSTs but not GETs, so probes leave no trace here. The single entry
    // shows that the handoff alone asked for a code, and that it asked once.
    EXPECT_EQ(installation.app.paths(), std::vector<std::string>{"/api/recorder/connect-codes"});
    EXPECT_EQ(installation.app.last_body(), R"({"via":"desktop"})");

    // The server turns the handoff down.
    installation.app.answer(403, "{}");
    command.stdin_bytes = program_frame(R"({"type":"handoff"})");
    run = process::run(command);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.code, 0u);
    // A refused handoff is still an answered message: the extension gets an error code, the HTTP
    // status goes to stderr, and the exit code stays 0.
    EXPECT_EQ(run->out, program_frame(R"({"error":"not-signed-in","ok":false})"));
    EXPECT_EQ(run->err, "[recorder-host] the local Zephlin answered the handoff with 403 Forbidden\n");
}

TEST(RecorderProgram, HostModeEndsOnBrokenFrames) {
    RunningInstallation installation;
    struct Case {
        const char* name;
        std::string input;
        std::string err;
    };
    std::string over(4, '\0');
    // 1 MiB is 1048576 bytes, so this is the smallest length over the limit.
    const std::uint32_t too_long = 1048577;
    std::memcpy(over.data(), &too_long, 4);
    // The oversized case carries only two body bytes, yet the size error is expected, so the
    // length must be judged before the body is read. The truncated prefix passes an explicit size
    // of 2 because its second byte is a NUL. The truncated message keeps 9 bytes: the 4-byte
    // prefix and 5 of the 15 it announces.
    const Case cases[] = {
        {"an oversized frame", over + "{}",
         "[recorder-host] could not read a message: a 1048577 byte message is over the 1 MiB limit\n"},
        {"a truncated prefix", std::string("\x07\x00", 2),
         "[recorder-host] could not read a message: the input closed inside a length prefix\n"},
        {"a truncated message", program_frame(R"({"type":"ping"})").substr(0, 9),
         "[recorder-host] could not read a message: the input closed inside a message\n"},
    };
    for (const auto& c : cases) {
        auto command = program({program_allowed}, installation.env());
        // A ping is answered first, then the broken frame ends the host.
        command.stdin_bytes = program_frame(R"({"type":"ping"})") + c.input;
        auto run = process::run(command);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->status.code, 1u) << c.name;
        // Only the ping's reply is expected: a broken frame gets no reply of its own, just the
        // stderr line and exit code 1.
        EXPECT_EQ(run->out, program_frame(R"({"available":true,"ok":true})")) << c.name;
        EXPECT_EQ(run->err, c.err) << c.name;
    }
}

TEST(RecorderProgram, HostModeWithNothingInstalled) {
    TempDir home;
    // The extra argument after the origin must not stop the program from entering host mode.
    auto command = program({program_allowed, "--parent-window=0"},
                           {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home / "config").string()}});
    command.stdin_bytes = program_frame(R"({"type":"ping"})") + program_frame(R"({"type":"address"})") + program_frame(R"({"type":"handoff"})");
    auto run = process::run(command);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.code, 0u);
    // The ping reply carries `available` even when it fails, while the other two replies hold only
    // the error and `ok`.
    EXPECT_EQ(run->out, program_frame(R"({"available":false,"error":"not-installed","ok":false})") +
                            program_frame(R"({"error":"not-installed","ok":false})") + program_frame(R"({"error":"not-installed","ok":false})"));
    EXPECT_EQ(run->err, "");

    // An origin of the right form that is not the extension's.
    command.argv[1] = "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/";
    command.stdin_bytes = program_frame(R"({"type":"ping"})");
    run = process::run(command);
    ASSERT_TRUE(run) << run.error();
    // Nothing is installed in this home either, so this reply also shows that the origin error
    // takes precedence over `not-installed`.
    EXPECT_EQ(run->out, program_frame(R"({"available":false,"error":"origin-not-allowed","ok":false})"));

    // Closed at once: a clean end with no output.
    command.stdin_bytes = "";
    run = process::run(command);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.code, 0u);
    EXPECT_EQ(run->out, "");
}

// Tells whether a file was touched between two runs. Rewriting in place moves the modification
// time, and replacing it with a new file normally changes the inode, so both are compared, the
// time down to nanoseconds.
struct ProgramFileIdentity {
    ino_t inode = 0;
    struct timespec modified {};
    bool operator==(const ProgramFileIdentity& other) const {
        return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};
ProgramFileIdentity program_identity(const std::filesystem::path& path) {
    struct stat info {};
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value. If `stat` fails, the test is marked failed and a zeroed identity is returned.
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return {info.st_ino, info.st_mtim};
}

TEST(RecorderProgram, InstallModeWritesOneManifestPerBrowser) {
    TempDir home;
    // Only these two browsers have a profile folder. Chromium has none, and the check further down
    // expects that installing does not create one.
    std::filesystem::create_directories(home / ".config/google-chrome");
    std::filesystem::create_directories(home / ".config/microsoft-edge");
    const std::map<std::string, std::string> env = {{"HOME", home.path().string()}};
    const auto chrome = home / ".config/google-chrome/NativeMessagingHosts" / (program_host + ".json");
    const auto edge = home / ".config/microsoft-edge/NativeMessagingHosts" / (program_host + ".json");

    auto run = process::run(program({"--install-recorder-host"}, env));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.code, 0u) << run->err;
    EXPECT_EQ(run->out, chrome.string() + "\n" + edge.string() + "\n");
    EXPECT_EQ(run->err, "");
    // The manifest is expected to name the resolved path, so a build path that runs through a
    // symlink still matches.
    const auto executable = std::filesystem::canonical(zephlin::testing::program_path()).string();
    // The expected text comes from the program's own manifest builder, so this checks which values
    // go in and where the files land, not the manifest's format.
    const std::string manifest = native_host_manifest(executable, program_host, {program_allowed});
    EXPECT_EQ(zephlin::testing::read_file(chrome), manifest);
    EXPECT_EQ(zephlin::testing::read_file(edge), manifest);
    EXPECT_FALSE(std::filesystem::exists(home / ".config/chromium"));
    // No store ids in this build: nothing registered, no undo record.
    EXPECT_FALSE(std::filesystem::exists(home / ".config/ai.quorvantis.zephlin.desktop"));

    const auto chrome_before = program_identity(chrome);
    const auto edge_before = program_identity(edge);
    // The second run must print the same paths as the first while leaving both files untouched.
    run = process::run(program({"--install-recorder-host"}, env));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.code, 0u);
    EXPECT_EQ(run->out, chrome.string() + "\n" + edge.string() + "\n");
    EXPECT_EQ(program_identity(chrome), chrome_before);
    EXPECT_EQ(program_identity(edge), edge_before);
}

TEST(RecorderProgram, InstallModeFailures) {
    TempDir profile;
    std::filesystem::create_directories(profile / ".config/google-chrome");
    // An empty HOME is no home, whatever USERPROFILE says.
    auto run = process::run(program({"--install-recorder-host"}, {{"HOME", ""}, {"USERPROFILE", profile.path().string()}}));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.code, 1u);
    EXPECT_EQ(run->out, "");
    EXPECT_EQ(run->err, "Zephlin Desktop could not find your home folder.\n");
    // The profile does contain a Chrome folder, so falling back to USERPROFILE would have left
    // this directory behind.
    EXPECT_FALSE(std::filesystem::exists(profile / ".config/google-chrome/NativeMessagingHosts"));

    // A folder where the manifest goes: the sentence, then the detail on a line of its own.
    const auto manifest = profile / ".config/google-chrome/NativeMessagingHosts" / (program_host + ".json");
    // Creating `inside` makes the manifest path a non-empty directory, which a plain file can
    // neither be written to nor renamed over.
    std::filesystem::create_directories(manifest / "inside");
    run = process::run(program({"--install-recorder-host"}, {{"HOME", profile.path().string()}}));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.code, 1u);
    EXPECT_EQ(run->out, "");
    // Only the sentence and the path are pinned; the reason after the colon is left open, apart
    // from the closing newline.
    EXPECT_TRUE(run->err.starts_with("Zephlin Desktop could not set up the Recorder.\n" + manifest.string() + ": "))
        << run->err;
    EXPECT_TRUE(run->err.ends_with("\n"));
}

}  // namespace
}  // namespace zephlin::recorder
