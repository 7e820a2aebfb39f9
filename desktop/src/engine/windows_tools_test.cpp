/*
 * Checks the probe output decoder and `probe_text` with tables of inputs and exact expected texts,
 * then runs fake tools to check where programs are taken from and how a run ends. The tables need
 * no process, because `bytes` and `output` build the raw streams and finished runs by hand. The
 * fixture tests go through `run_windows_tool` with a host whose SystemRoot is the fakes' folder,
 * and read back the recorded calls.
 */
#include "engine/windows_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "engine/windows_test_support.h"

namespace zephlin::engine {
namespace {

using Json = nlohmann::json;

// Takes numbers so that zero bytes survive; a string built from a plain literal would end at the
// first one.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(WindowsProbeOutput, DecodesUtf16WhenItLooksLikeUtf16AndStrictUtf8Otherwise) {
    struct Case {
        const char* name;
        std::string input;
        std::expected<std::string, std::string> expected;
    };
    // The surrogate rows have no mark, so their zero byte is what sends them to the UTF-16
    // decoder. In the broken three-byte row, E2 82 fails at index 1 with length 2 and ends at 3 of
    // 4 bytes, so it is invalid rather than incomplete.
    const Case cases[] = {
        {"nothing", "", ""},
        {"plain UTF-8", "True\r\n", "True\r\n"},
        {"UTF-8 beyond ASCII", "Kernelversion\xEF\xBC\x9A 5.15", "Kernelversion\xEF\xBC\x9A 5.15"},
        {"UTF-16 with its mark", bytes({0xFF, 0xFE, 'T', 0, 'r', 0, 'u', 0, 'e', 0, '\r', 0, '\n', 0}), "True\r\n"},
        {"UTF-16 told by a zero byte", bytes({'2', 0, '\n', 0}), "2\n"},
        {"UTF-16 surrogate pair", bytes({0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80"},
        {"UTF-16 of an odd length", bytes({'T', 0, 'r'}), std::unexpected("Truncated UTF-16 probe output")},
        {"a mark and an odd length", bytes({0xFF, 0xFE, 'T'}), std::unexpected("Truncated UTF-16 probe output")},
        {"a lone high surrogate", bytes({0x00, 0xD8, 'A', 0}), std::unexpected("invalid utf-16: lone surrogate found")},
        {"a lone low surrogate", bytes({'A', 0, 0x00, 0xDC}), std::unexpected("invalid utf-16: lone surrogate found")},
        {"a bad UTF-8 byte", "ok\xFFok", std::unexpected("invalid utf-8 sequence of 1 bytes from index 2")},
        {"a broken three-byte sequence", "a\xE2\x82(", std::unexpected("invalid utf-8 sequence of 2 bytes from index 1")},
        {"a sequence cut off at the end", "ab\xE2\x82", std::unexpected("incomplete utf-8 byte sequence from index 2")},
        {"a bad byte at the end", "ab\xFF", std::unexpected("invalid utf-8 sequence of 1 bytes from index 2")},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_probe_output(c.input), c.expected) << c.name;
}

// A finished run with the given exit code; an empty `code` stands for a process that ended without
// one. The signal and the time-out flag are left for the caller to set.
process::Output output(std::optional<std::uint32_t> code, std::string out, std::string err = "") {
    process::Output o;
    o.status.code = code;
    o.out = std::move(out);
    o.err = std::move(err);
    return o;
}

TEST(WindowsProbeOutput, ProbeTextTrimsTheAnswerOrNamesTheFailure) {
    const std::string said = "Zephlin could not check the WSL service (powershell). Close and reopen Zephlin to try again.";
    struct Case {
        const char* name;
        ToolRun run;
        std::expected<std::string, std::optional<std::string>> expected;  // the answer, or the Problem's detail
    };
    // With no exit code and signal 9 this run counts as failed too, so its row also proves that
    // the time limit is looked at before the status.
    process::Output hung = output(std::nullopt, "half", "");
    hung.status.signal = 9;
    hung.timed_out = true;
    // C2 A0 and E3 80 80 are U+00A0 and U+3000, white space beyond ASCII. The failure rows keep
    // their streams untrimmed: "partial\n" leaves an empty line before "stderr:".
    const Case cases[] = {
        {"trimmed of Unicode white space", output(0, "\xC2\xA0 True\r\n\xE3\x80\x80"), "True"},
        {"not started", std::unexpected("No such file or directory (os error 2)"),
         std::unexpected("Could not start probe: No such file or directory (os error 2)")},
        {"exit code 1", output(1, "partial\n", "Get-CimInstance : Access denied"),
         std::unexpected("Probe exited with exit code: 1\nstdout:\npartial\n\nstderr:\nGet-CimInstance : Access denied")},
        {"a crash code in hexadecimal", output(0xC0000005u, "", ""),
         std::unexpected("Probe exited with exit code: 0xc0000005\nstdout:\n\nstderr:\n")},
        {"an undecodable stream after a failure", output(2, bytes({'T', 0, 'r'}), ""),
         std::unexpected("Probe exited with exit code: 2\nstdout:\nTruncated UTF-16 probe output: [84, 0, 114]\nstderr:\n")},
        {"undecodable output", output(0, "\xFF"), std::unexpected("Could not decode probe stdout: invalid utf-8 sequence of 1 bytes from index 0")},
        {"undecodable error output", output(0, "True", bytes({0x00, 0xD8})),
         std::unexpected("Could not decode probe stderr: invalid utf-16: lone surrogate found")},
        {"nothing printed", output(0, " \r\n", "WARNING: slow"), std::unexpected("Probe returned empty output.\nstderr:\nWARNING: slow")},
        {"a probe that hung", hung, std::unexpected("Probe did not finish in time and was stopped.\nstdout:\nhalf\nstderr:\n")},
    };
    for (const auto& c : cases) {
        const auto got = probe_text("the WSL service (powershell)", c.run);
        if (c.expected) {
            EXPECT_EQ(got, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            // Compares the whole `Problem`, so the sentence for the user and the detail must both
            // match.
            EXPECT_EQ(got.error(), commands::make_problem_with_detail(said, c.expected.error().value_or(""))) << c.name;
        }
    }
}

// GoogleTest builds a new fixture for each test, so scenarios and recorded calls do not carry over
// from one to the next.
class WindowsToolRuns : public ::testing::Test {
protected:
    testing::WindowsFakes fakes;
};

TEST_F(WindowsToolRuns, ToolsComeFromTheSystemFolderNeverFromPath) {
    // A program of the same name on PATH must not run.
    const auto decoy = fakes.tools.bin() / "wsl.exe";
    const auto marker = fakes.tools.root() / "decoy-ran";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable.
    std::ofstream(decoy) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    std::filesystem::permissions(decoy, std::filesystem::perms::owner_all);
    fakes.tools.scenario("wsl.exe", {{"default", {{"stdout", "ok"}}}});
    fakes.tools.scenario("powershell", {{"default", {{"stdout", "ok"}}}});

    // "two words" must arrive as one argument, which the recorded `argv` below confirms.
    const auto wsl = run_windows_tool(fakes.host(), "wsl.exe", {"--version", "two words"});
    ASSERT_TRUE(wsl.has_value()) << wsl.error();
    EXPECT_EQ(wsl->out, "ok");
    ASSERT_TRUE(run_windows_tool(fakes.host(), "powershell", {"-Command", "1"}).has_value());
    // The decoy's only effect is to create this file, so its absence shows that the decoy did not
    // run.
    EXPECT_FALSE(std::filesystem::exists(marker));

    const auto calls = fakes.tools.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"--version", "two words"}));
    // Each runs in its own folder, so a script's bare `powershell.exe` is the system's one.
    EXPECT_EQ(std::filesystem::path(calls[0].cwd), fakes.system32());
    EXPECT_EQ(std::filesystem::path(calls[1].cwd), fakes.powershell_folder());
}

TEST_F(WindowsToolRuns, WithoutAWindowsFolderNothingStarts) {
    WindowsHost host = fakes.host();
    // Every name is answered with nothing, so the lookup fails before there is a path to start,
    // and the run holds an error instead of output.
    host.env = [](std::string_view) { return std::optional<std::string>(); };
    const auto run = run_windows_tool(host, "wsl.exe", {"--version"});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), "the Windows folder is unknown: SystemRoot and windir are not set");
    // windir serves when SystemRoot is not set.
    host.env = [root = fakes.windows().string()](std::string_view name) {
        return name == "windir" ? std::optional<std::string>(root) : std::nullopt;
    };
    // Only the folder is looked up here; no tool is started.
    EXPECT_EQ(windows_tool_folder(host, "reg.exe").value(), fakes.system32());
}

TEST_F(WindowsToolRuns, AHungToolIsStoppedAtTheTimeLimit) {
    fakes.tools.scenario("wsl.exe", {{"default", {{"sleep", 300}}}});
    const auto started = std::chrono::steady_clock::now();
    const auto run = run_windows_tool(fakes.host(), "wsl.exe", {"--version"}, std::chrono::milliseconds(300));
    // Reaching the time limit is not a start failure: the run still has a value, with `timed_out`
    // set.
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_TRUE(run->timed_out);
    // The bound is far above the 300 ms limit, so a slow machine does not fail the test, while a
    // run that is never stopped early would.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(150));
}

}  // namespace
}  // namespace zephlin::engine
