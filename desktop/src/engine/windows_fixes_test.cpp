#include "engine/windows_fixes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/windows_test_support.h"
#include "platform/app/fake/fake_app.h"
#include "platform/crypto/crypto.h"

namespace zephlin::engine {
namespace {

using commands::Blocker;
using commands::WindowsFixOutcome;
using Json = nlohmann::json;
using testing::powershell_command;

const std::string feature_script = R"ps($ErrorActionPreference = 'Continue'
foreach ($feature in 'Microsoft-Windows-Subsystem-Linux', 'VirtualMachinePlatform') {
  & dism.exe /online /enable-feature /featurename:$feature /all /norestart /quiet | Out-Null
  if ($LASTEXITCODE -ne 0 -and $LASTEXITCODE -ne 3010) {
    throw "dism.exe could not turn on $feature (exit $LASTEXITCODE)"
  }
}
& wsl.exe --install --no-distribution | Out-Null
exit 0)ps";

// A failing native program does not throw by itself in Windows PowerShell, so the script tests
// $LASTEXITCODE and throws, which gives the caller an error text to show.
const std::string default_version_script = R"ps($ErrorActionPreference = 'Continue'
& wsl.exe --set-default-version 2 | Out-Null
if ($LASTEXITCODE -ne 0) { throw "wsl.exe --set-default-version 2 failed (exit $LASTEXITCODE)" }
exit 0)ps";

// The web download is tried first and success ends the script there. If it fails, the plain update
// gets a turn, and only a failure of that second attempt throws.
const std::string kernel_script = R"ps($ErrorActionPreference = 'Continue'
& wsl.exe --update --web-download | Out-Null
if ($LASTEXITCODE -eq 0) { exit 0 }
& wsl.exe --update | Out-Null
if ($LASTEXITCODE -ne 0) { throw "wsl.exe --update failed (exit $LASTEXITCODE)" }
exit 0)ps";

// The first PowerShell of an elevated fix, with ENCODED where the inner script goes.
const std::string elevating_script = R"ps($ErrorActionPreference = 'Stop'
try {
  $process = Start-Process -FilePath powershell.exe -Verb RunAs -Wait -PassThru -WindowStyle Hidden -ArgumentList '-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-EncodedCommand','ENCODED'
  exit $process.ExitCode
} catch {
  $error_ = $_.Exception
  while ($error_) { if ($error_.NativeErrorCode -eq 1223) { exit 1223 }; $error_ = $error_.InnerException }
  throw
})ps";

// The time is turned into UTC and printed as 14 digits, so a change of time zone does not look
// like a restart. For example, 08:30:00 UTC on 1 May 2024 gives 20240501083000.
const std::string boot_script =
    "(Get-CimInstance Win32_OperatingSystem).LastBootUpTime.ToUniversalTime().ToString('yyyyMMddHHmmss')";
// The arguments that come before the encoded script. The fake fix is matched on them alone,
// because the script that follows differs from blocker to blocker.
const std::vector<std::string> encoded_prefix = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                 "-EncodedCommand"};

// Said when the script ran and failed, or when the restart could not be recorded. Failures before
// the script starts use the first sentence alone, as the tests below show.
const std::string try_again = "Zephlin could not set up Windows Subsystem for Linux. Try again, or run the commands yourself.";

// What -EncodedCommand carries, back as text.
std::string decode_command(const std::string& encoded) {
    // PowerShell expects Base64 over UTF-16LE text here, so the decoded bytes still have to go
    // through decode_probe_output before they can be compared with ordinary strings.
    auto bytes = crypto::base64_decode(encoded);
    EXPECT_TRUE(bytes.has_value()) << encoded;
    // EXPECT_TRUE only notes the failure and carries on, so this return keeps the next line from
    // reading an empty optional.
    if (!bytes) return {};
    auto text = decode_probe_output(std::string(bytes->begin(), bytes->end()));
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

// A Windows computer with the program's window and its local data folder under a user name
// holding both kinds of single quote.
class WindowsFixes : public ::testing::Test {
protected:
    void SetUp() override {
        // Points the local data folder into the fakes' own root, so records and error files stay
        // inside the test's folder.
        fakes.tools.set("XDG_DATA_HOME", data_home().string());
        app::AppConfig config;
        config.info = {"ai.quorvantis.zephlin.desktop", "Zephlin", "0.3.2"};
        app = app::fake::FakeApp::create(config);
        boot_is("20240501083000");
    }

    // The name holds an ASCII apostrophe and U+2019. PowerShell takes either one as the end of a
    // single-quoted string, so a path with both shows whether each gets doubled.
    std::filesystem::path data_home() const { return fakes.tools.root() / "Data O'Neil\xE2\x80\x99s"; }
    // The last part is the same identifier that SetUp puts in config.info, and the two have to
    // stay equal for the tests to look in the right place.
    std::filesystem::path folder() const { return data_home() / "ai.quorvantis.zephlin.desktop"; }
    std::filesystem::path record() const { return folder() / "windows-restart.json"; }
    std::filesystem::path error_file() const { return folder() / "windows-fix-error.txt"; }

    // PowerShell: the boot time, and the fix exiting with `exit` after doing `extra`.
    void powershell(int exit = 0, Json extra = Json::object(), Json boot = {}) {
        // The prefix and exit code are set after the extra keys are taken over, so they win if
        // extra holds the same keys.
        Json fix = std::move(extra);
        fix["prefix"] = encoded_prefix;
        fix["exit"] = exit;
        // A null boot stands for the normal reply with the current boot_. Tests of an unreadable
        // boot time pass a rule of their own instead.
        if (boot.is_null()) boot = {{"args", powershell_command(boot_script)}, {"stdout", boot_ + "\r\n"}};
        fakes.tools.scenario("powershell", {{"rules", {boot, fix}}});
    }
    // The scenario holds a copy of the boot time made when powershell() ran, so changing boot_
    // alone would have no effect. Calling this also puts the fix back to exiting with 0.
    void boot_is(std::string boot) {
        boot_ = std::move(boot);
        powershell();
    }
    // The fix makes the elevated copy's error record `text` (written where the script writes it).
    Json writes_error(const std::string& text) {
        const auto source = fakes.tools.root() / "error-record.txt";
        std::ofstream(source) << text;
        Json link;
        // The fake puts the file in place while the fix runs. Writing it beforehand would not do,
        // since a record from before the run does not count as this run's error.
        link["link"] = Json::array({Json::array({source.string(), error_file().string()})});
        return link;
    }

    std::vector<std::vector<std::string>> powershell_runs() const { return fakes.tools.argv_of("powershell"); }

    testing::WindowsFakes fakes;
    std::shared_ptr<app::fake::FakeApp> app;
    std::string boot_;
};

TEST_F(WindowsFixes, EachFixableBlockerRunsItsScriptAndOnlyAdministratorFixesAskForARestart) {
    // The path as it must appear inside a single-quoted PowerShell string: each of the two quote
    // characters is doubled, so O'Neil becomes O''Neil.
    const std::string quoted_error_file =
        (fakes.tools.root() / "Data O''Neil\xE2\x80\x99\xE2\x80\x99s/ai.quorvantis.zephlin.desktop/windows-fix-error.txt").string();
    struct Case {
        Blocker blocker;
        std::string script;
        bool elevated;
        WindowsFixOutcome outcome;
    };
    // Three blockers share the feature script, which turns on both Windows features whichever one
    // was missing. Setting the default version is the one fix here that runs without elevation and
    // asks for no restart.
    const Case cases[] = {
        {Blocker::wsl_absent, feature_script, true, WindowsFixOutcome::restart_needed},
        {Blocker::virtual_machine_platform_disabled, feature_script, true, WindowsFixOutcome::restart_needed},
        {Blocker::not_administrator, feature_script, true, WindowsFixOutcome::restart_needed},
        {Blocker::wsl_no_kernel, kernel_script, true, WindowsFixOutcome::restart_needed},
        {Blocker::wsl_one, default_version_script, false, WindowsFixOutcome::done},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(commands::blocker_name(c.blocker));
        // Clears the records and the call log of the previous case, so that runs[0] is this case's
        // fix and a leftover restart record cannot satisfy the checks.
        std::filesystem::remove_all(folder());
        std::filesystem::remove(fakes.tools.scenarios() / "calls.jsonl");

        EXPECT_EQ(windows_fix(*app, c.blocker, fakes.host()), c.outcome);

        const auto runs = powershell_runs();
        const bool restart = c.outcome == WindowsFixOutcome::restart_needed;
        // A fix that needs a restart starts PowerShell twice: once for the fix, then once to read
        // the boot time that goes into the record.
        ASSERT_EQ(runs.size(), restart ? 2u : 1u);
        ASSERT_EQ(runs[0].size(), 6u);
        EXPECT_EQ(std::vector<std::string>(runs[0].begin(), runs[0].begin() + 5), encoded_prefix);
        const std::string script = decode_command(runs[0][5]);
        if (!c.elevated) {
            EXPECT_EQ(script, c.script);
        } else {
            // The elevated script is encoded inside the outer one, which is itself encoded. Base64
            // has no single quote in its alphabet, so the next quote after the marker ends the
            // inner script.
            const std::string marker = "'-EncodedCommand','";
            const auto start = script.find(marker);
            ASSERT_NE(start, std::string::npos) << script;
            const auto end = script.find('\'', start + marker.size());
            const std::string inner = script.substr(start + marker.size(), end - start - marker.size());
            // Putting the placeholder back lets the whole outer script be compared, not just the
            // part around the marker.
            EXPECT_EQ(std::string(script).replace(start + marker.size(), inner.size(), "ENCODED"), elevating_script);
            // Start-Process cannot redirect output when it is given a verb such as RunAs, so the
            // elevated copy catches its own error and writes it to a file that the caller can
            // read.
            EXPECT_EQ(decode_command(inner), "try {\n" + c.script +
                                                 "\n} catch { $_ | Out-String | Set-Content -LiteralPath '" +
                                                 quoted_error_file + "' -Encoding UTF8; exit 1 }");
        }
        if (restart) {
            EXPECT_EQ(runs[1], powershell_command(boot_script));
            EXPECT_EQ(zephlin::testing::read_file(record()), R"({"boot":"20240501083000"})");
        } else {
            EXPECT_FALSE(std::filesystem::exists(record()));
        }
    }
}

TEST_F(WindowsFixes, FirmwareAndNestedVirtualizationCannotBeFixedFromHere) {
    for (auto blocker : {Blocker::virtualization_disabled, Blocker::nested_virtualization_unavailable}) {
        EXPECT_EQ(windows_fix(*app, blocker, fakes.host()),
                  std::unexpected(commands::make_problem("Zephlin cannot change this setting. Follow the steps on this screen.")));
    }
    // Not even a probe may run for these blockers; the refusal comes before PowerShell is used.
    EXPECT_TRUE(fakes.tools.calls().empty());
}

// Exit codes beyond 255 exist only on Windows, so their meaning is shown on the captured output.
TEST(WindowsFixRun, TheExitCodeDecidesAndTheErrorRecordExplains) {
    // No process is started in this test, so the script text is a mere filler and only the two
    // flags matter.
    const FixScript elevated{"x", true, true};
    const FixScript plain{"x", false, false};
    const auto ran = [](std::uint32_t code, std::string err = "") {
        process::Output output;
        output.status.code = code;
        output.err = std::move(err);
        return output;
    };
    const auto failed = [](std::string detail) { return std::unexpected(commands::make_problem_with_detail(try_again, detail)); };
    const std::optional<std::string> none;
    // The line ending stays in on purpose: the detail repeats the record unchanged, while standard
    // error is trimmed before use.
    const std::optional<std::string> record = "dism.exe could not turn on VirtualMachinePlatform (exit 5)\r\n";
    struct Case {
        const char* name;
        // A reference, so the FixScript objects above have to outlive the table.
        const FixScript& fix;
        process::Output run;
        std::optional<std::string> error_record;
        std::expected<WindowsFixOutcome, commands::Problem> expected;
    };
    // The rows fix an order of precedence. Exit 0 is a success even beside a record, 1223 means a
    // declined prompt even beside a record, and after that a record that is not blank beats
    // standard error. A stray 0xFF byte turns into U+FFFD, and 0xFFFFFFFF is shown as the signed
    // 32-bit value -1.
    const Case cases[] = {
        {"an elevated fix that worked", elevated, ran(0), none, WindowsFixOutcome::restart_needed},
        {"a plain fix that worked", plain, ran(0), none, WindowsFixOutcome::done},
        {"a success with a stale record", plain, ran(0), record, WindowsFixOutcome::done},
        {"the prompt declined", elevated, ran(1223), record,
         std::unexpected(commands::make_problem(
             "Windows did not get permission to make the change. Choose Set up Windows again and approve the prompt, "
             "or run the commands yourself."))},
        {"a thrown error", elevated, ran(1, "ignored"), record, failed(*record)},
        {"a blank record", elevated, ran(1, " Start-Process failed \r\n"), std::string(" \r\n"), failed("exit 1: Start-Process failed")},
        {"no record", plain, ran(5, "\xFF" "boom"), none, failed("exit 5: \xEF\xBF\xBD" "boom")},
        {"a code with its top bit set", plain, ran(0xFFFFFFFFu), none, failed("exit -1: ")},
    };
    for (const auto& c : cases) EXPECT_EQ(fix_run_outcome(c.fix, c.run, c.error_record), c.expected) << c.name;
}

TEST_F(WindowsFixes, AFailedScriptReportsItsErrorRecordElseItsExitCodeAndStandardError) {
    // The elevated copy's error record, as Windows PowerShell writes UTF8: with a byte-order mark.
    powershell(1, writes_error("\xEF\xBB\xBF" "dism.exe could not turn on VirtualMachinePlatform (exit 5)\r\n"));
    // The byte-order mark is gone from the detail, but the line ending is kept.
    EXPECT_EQ(windows_fix(*app, Blocker::virtual_machine_platform_disabled, fakes.host()),
              std::unexpected(commands::make_problem_with_detail(
                  try_again, "dism.exe could not turn on VirtualMachinePlatform (exit 5)\r\n")));

    // A record left from an earlier run is not this run's error.
    std::filesystem::remove(error_file());
    std::ofstream(error_file()) << "an old error";
    // Exits with 5 and writes no record of its own, so the message has to be built from the exit
    // code and the trimmed standard error.
    powershell(5, {{"stderr", "\n boom \r\n"}});
    EXPECT_EQ(windows_fix(*app, Blocker::wsl_one, fakes.host()),
              std::unexpected(commands::make_problem_with_detail(try_again, "exit 5: boom")));
    // The old record is gone after the run, so a later failure cannot pick it up either.
    EXPECT_FALSE(std::filesystem::exists(error_file()));
    EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(WindowsFixes, WhatFailsAroundTheScriptIsReportedAndNothingIsRecorded) {
    // A file where the local data folder's parent should be.
    {
        testing::WindowsFakes computer;
        // A plain file stands where a folder is needed, so nothing can be created beneath it.
        const auto blocked = computer.tools.root() / "not-a-folder";
        std::ofstream(blocked) << "";
        computer.tools.set("XDG_DATA_HOME", blocked.string());
        const auto outcome = windows_fix(*app, Blocker::wsl_absent, computer.host());
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().said, "Zephlin could not set up Windows Subsystem for Linux.");
        // Only the presence of a detail is checked here, because its wording is not fixed by this
        // test.
        EXPECT_TRUE(outcome.error().detail.has_value());
        // The folder has to be ready before PowerShell starts; otherwise an elevated script could
        // fail with nowhere to write its error.
        EXPECT_TRUE(computer.tools.calls().empty());
    }
    // No PowerShell in the system folder.
    {
        testing::WindowsFakes computer;
        computer.tools.set("XDG_DATA_HOME", data_home().string());
        // The data folder is usable this time, so the missing program is the only thing that can
        // go wrong.
        std::filesystem::remove(computer.powershell_folder() / "powershell");
        const auto outcome = windows_fix(*app, Blocker::wsl_one, computer.host());
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), commands::make_problem_with_detail("Zephlin could not set up Windows Subsystem for Linux.",
                                                                      "No such file or directory (os error 2)"));
    }
    // The fix ran, but the boot time cannot be read.
    powershell(0, Json::object(), {{"args", powershell_command(boot_script)}, {"exit", 1}, {"stderr", "CIM is down"}});
    // The fix itself succeeded, yet the result is a problem: without a boot time there is nothing
    // to compare with later, so no restart may be recorded.
    EXPECT_EQ(windows_fix(*app, Blocker::wsl_absent, fakes.host()),
              std::unexpected(commands::make_problem_with_detail(
                  "Zephlin could not check when Windows last started (powershell). Close and reopen Zephlin to try again.",
                  "Probe exited with exit code: 1\nstdout:\n\nstderr:\nCIM is down")));
    EXPECT_FALSE(std::filesystem::exists(record()));
    // The record cannot replace what is in its place.
    powershell();
    // Makes the record's own path a folder with something in it, which a file can neither be
    // written to nor renamed over.
    std::filesystem::create_directories(record() / "in-the-way");
    const auto unrecorded = windows_fix(*app, Blocker::wsl_absent, fakes.host());
    ASSERT_FALSE(unrecorded.has_value());
    EXPECT_EQ(unrecorded.error().said, try_again);
    EXPECT_TRUE(unrecorded.error().detail.has_value());
}

TEST_F(WindowsFixes, ARestartIsPendingUntilWindowsHasStartedAgain) {
    // No record: nothing to ask PowerShell.
    EXPECT_EQ(windows_restart_pending(*app, fakes.host()), false);
    EXPECT_TRUE(fakes.tools.calls().empty());

    ASSERT_EQ(windows_fix(*app, Blocker::wsl_no_kernel, fakes.host()), WindowsFixOutcome::restart_needed);
    // Asked twice because reading the record must not use it up while the boot time is unchanged.
    EXPECT_EQ(windows_restart_pending(*app, fakes.host()), true);
    EXPECT_EQ(windows_restart_pending(*app, fakes.host()), true) << "the record stays until the restart";

    // Windows now reports a later start than the one recorded, so the restart has happened and the
    // record is deleted.
    boot_is("20240502071500");
    EXPECT_EQ(windows_restart_pending(*app, fakes.host()), false);
    EXPECT_FALSE(std::filesystem::exists(record()));

    // Records that say nothing usable are dropped; keys it does not know are not its business.
    const std::pair<std::string, bool> records[] = {
        {R"({"boot":"20240502071500","by":"an older build"})", true},
        {"{not json", false},
        {R"({"booted":"20240502071500"})", false},
        {R"({"boot":20240502071500})", false},
    };
    // The current boot time is still 20240502071500, so the first record matches it and stays
    // pending despite its extra key. The others lack a boot value that is a string, so the answer
    // is false and the file goes.
    for (const auto& [text, pending] : records) {
        std::ofstream(record()) << text;
        EXPECT_EQ(windows_restart_pending(*app, fakes.host()), pending) << text;
        EXPECT_EQ(std::filesystem::exists(record()), pending) << text;
    }

    // A record, but the boot time cannot be read.
    std::ofstream(record()) << R"({"boot":"20240502071500"})";
    // Two spaces count as empty output. With a record present this has to be a problem, not a
    // guess in either direction.
    powershell(0, Json::object(), {{"args", powershell_command(boot_script)}, {"stdout", "  "}});
    EXPECT_EQ(windows_restart_pending(*app, fakes.host()),
              std::unexpected(commands::make_problem_with_detail(
                  "Zephlin could not check when Windows last started (powershell). Close and reopen Zephlin to try again.",
                  "Probe returned empty output.\nstderr:\n")));

    // PowerShell would still give a blank reply, but on another system the answer is a plain false
    // and not that error.
    WindowsHost linux_host = fakes.host();
    linux_host.system = fs::HostSystem::linux;
    EXPECT_EQ(windows_restart_pending(*app, linux_host), false);
}

class WindowsRestart : public ::testing::Test {
protected:
    WindowsHost host() const {
        WindowsHost host = fakes.host();
        // A fixed path with a space in it, so the test does not depend on where its own program
        // lies and the quoting can be seen.
        host.program_path = [] { return std::expected<std::filesystem::path, std::string>(R"(C:\Program Files\Zephlin\zephlin-desktop.exe)"); };
        return host;
    }
    testing::WindowsFakes fakes;
};

// The data value carries its own quotes, because Windows would otherwise have to guess where a
// path with a space ends. Windows runs a RunOnce value at the next sign-in and removes it, and /f
// overwrites an existing one without asking.
const std::vector<std::string> run_once_args = {"add", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\RunOnce)", "/v",
                                                "Zephlin", "/t", "REG_SZ", "/d",
                                                R"("C:\Program Files\Zephlin\zephlin-desktop.exe")", "/f"};

TEST_F(WindowsRestart, RegistersTheProgramToStartOnceThenRestarts) {
    fakes.tools.scenario("reg.exe", {{"default", Json::object()}});
    fakes.tools.scenario("shutdown.exe", {{"default", Json::object()}});
    EXPECT_TRUE(restart_windows(host()).has_value());
    const auto calls = fakes.tools.calls();
    // The order counts: shutdown.exe with /t 0 restarts at once, so the program has to be
    // registered first.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tool, "reg.exe");
    EXPECT_EQ(calls[0].argv, run_once_args);
    EXPECT_EQ(calls[1].tool, "shutdown.exe");
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"/r", "/t", "0"}));
}

TEST_F(WindowsRestart, AFailedRestartIsReportedEvenWhenTheRunOnceValueFailedToo) {
    const std::string said = "Zephlin could not restart Windows. Restart it from the Start menu.";
    // Registration fails throughout the loop below, yet the reported problem has to be the one
    // from shutdown.exe.
    fakes.tools.scenario("reg.exe", {{"default", {{"exit", 1}, {"stderr", "ERROR: Access is denied."}}}});
    // Without standard error the problem has no detail; with it, the detail is the trimmed text.
    const std::pair<Json, commands::Problem> cases[] = {
        {{{"exit", 1}}, commands::make_problem(said)},
        {{{"exit", 1190}, {"stderr", "A system shutdown has already been scheduled.(1190)\r\n"}},
         commands::make_problem_with_detail(said, "A system shutdown has already been scheduled.(1190)")},
    };
    for (const auto& [shutdown, problem] : cases) {
        fakes.tools.scenario("shutdown.exe", {{"default", shutdown}});
        EXPECT_EQ(restart_windows(host()), std::unexpected(problem));
    }
    // One registration for each of the two attempts: its failure does not stop the restart from
    // being tried.
    EXPECT_EQ(fakes.tools.argv_of("reg.exe"), (std::vector<std::vector<std::string>>{run_once_args, run_once_args}));

    // Now the program cannot be started at all, which is reported by the system's error text
    // instead of an exit code.
    std::filesystem::remove(fakes.system32() / "shutdown.exe");
    EXPECT_EQ(restart_windows(host()),
              std::unexpected(commands::make_problem_with_detail(said, "No such file or directory (os error 2)")));

    // Without a program path there is nothing to register, so the call ends with the given reason
    // before either tool runs, and the call count stays as it was.
    WindowsHost pathless = host();
    pathless.program_path = [] { return std::expected<std::filesystem::path, std::string>(std::unexpect, "no module path"); };
    const auto before = fakes.tools.calls().size();
    EXPECT_EQ(restart_windows(pathless), std::unexpected(commands::make_problem_with_detail(said, "no module path")));
    EXPECT_EQ(fakes.tools.calls().size(), before);
}

}  // namespace
}  // namespace zephlin::engine
