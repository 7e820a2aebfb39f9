/*
 * Feeds `windows_blocker` and its helpers faked computers and checks what they answer. A
 * `ReadinessComputer` holds what each tool prints; `set_up_computer` turns it into rules for the
 * fake `powershell`, `wsl.exe` and `docker`, and writes the kernel file to disk. `expect_answers`
 * then runs the check and compares the answer, the tools that ran, in order, and the last
 * telemetry event. The PowerShell scripts are spelled out here a second time, both as the command
 * lines the fakes match and as the keys that `runs_of` names runs by, so a changed script is
 * reported as an unknown run.
 */
#include "engine/windows_readiness.h"

#include <gtest/gtest.h>
#include <fmt/core.h>

#include <chrono>
#include <fstream>
#include <map>
#include <functional>
#include <set>
#include <span>

#include "commands/dispatcher.h"
#include "engine/engine_commands.h"
#include "engine/windows_test_support.h"
#include "platform/app/fake/fake_app.h"
#include "telemetry/events.h"
#include "testing/command_table.h"
#include "testing/setup_window_app.h"

namespace zephlin::engine {
namespace {

using Json = nlohmann::json;
using testing::powershell_command;
using Outcome = telemetry::WindowsStageOutcome;

// The scripts exactly as Windows PowerShell receives them.
const std::string virtualization =
    "$ErrorActionPreference = 'Stop'; 'hypervisor=' + (Get-CimInstance Win32_ComputerSystem).HypervisorPresent; "
    "'firmware=' + ((Get-CimInstance Win32_Processor | ForEach-Object { $_.VirtualizationFirmwareEnabled }) -contains "
    "$true)";
// S-1-5-32-544 is the built-in Administrators group. The script compares claim values and ignores
// the claim type, so it also finds the group in the token of an administrator who is not elevated,
// where it is marked deny-only.
const std::string administrator =
    "$ErrorActionPreference = 'Stop'; [bool]([Security.Principal.WindowsIdentity]::GetCurrent().Claims | Where-Object { "
    "$_.Value -eq 'S-1-5-32-544' })";
// `@(...)` makes the result an array even for zero or one match, so `Count` can be tested. The
// script throws unless exactly one feature with a state comes back; otherwise it prints the bare
// number, such as 1 for enabled.
const std::string wsl_feature =
    R"($ErrorActionPreference = 'Stop'; $features = @(Get-CimInstance -ClassName Win32_OptionalFeature -Filter "Name = )"
    R"('Microsoft-Windows-Subsystem-Linux'"); if ($features.Count -ne 1 -or $null -eq $features[0].InstallState) { throw )"
    R"('Microsoft-Windows-Subsystem-Linux query did not return one feature state' }; $features[0].InstallState)";
// A service that does not exist gives an empty query result and no error, so the script prints
// False for it; with the service installed it prints True, running or not.
const std::string wsl_service =
    R"($ErrorActionPreference = 'Stop'; $null -ne (Get-CimInstance -ClassName Win32_Service -Filter "Name = 'WslService'"))";
// The same query as for the WSL feature, with the other name in both the filter and the thrown
// text. It has to equal the output of `feature_state_script` character for character, or the fake
// has no rule for the run.
const std::string vm_platform =
    R"($ErrorActionPreference = 'Stop'; $features = @(Get-CimInstance -ClassName Win32_OptionalFeature -Filter "Name = )"
    R"('VirtualMachinePlatform'"); if ($features.Count -ne 1 -or $null -eq $features[0].InstallState) { throw )"
    R"('VirtualMachinePlatform query did not return one feature state' }; $features[0].InstallState)";
// A missing key and a missing value both print 2, so only a stored number can give another answer.
// The registry hands a DWORD over as `[int]`; another type throws. `finally` closes the key on the
// early `return` as well.
const std::string default_version = R"ps($ErrorActionPreference = 'Stop';
$path = 'Software\Microsoft\Windows\CurrentVersion\Lxss';
$key = [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey($path);
if ($null -eq $key) { 2; return }
try {
  $value = $key.GetValue('DefaultVersion', $null);
  if ($null -eq $value) { 2; return }
  if ($value -isnot [int]) { throw 'DefaultVersion is not a registry DWORD' }
  $value
} finally {
  $key.Dispose()
})ps";

// The names the runs are reported by.
const std::map<std::string, std::string> script_names = {
    {virtualization, "virtualization"}, {administrator, "administrator"}, {wsl_feature, "wsl feature"},
    {wsl_service, "wsl service"},       {vm_platform, "vm platform"},     {default_version, "default version"},
};

// Writes the little-endian byte order mark, then two bytes for each character, low byte first: "1"
// becomes fffe3100. The high byte is fixed at 00, so the text must be ASCII.
std::string utf16_hex(std::string_view ascii) {
    std::string hex = "fffe";
    for (char c : ascii) hex += fmt::format("{:02x}00", static_cast<unsigned char>(c));
    return hex;
}

// One probe's answer: what it prints (UTF-16 with its mark when `utf16`), and its exit code.
struct Answer {
    std::string out;
    int exit = 0;
    bool utf16 = false;
};

// What the computer answers; a probe that should not run is still answered, and the list of runs
// tells whether it ran.
struct ReadinessComputer {
    // The defaults describe a computer that is ready, so a case states only what differs from
    // that.
    Answer virtualization{"hypervisor=True\r\nfirmware=True\r\n"};
    Answer administrator{"True"};
    Answer wsl_feature{"1"};
    // Not asked by default, because the WSL feature above is enabled; it counts only once that
    // answer is 2 or 3.
    Answer wsl_service{"False"};
    Answer vm_platform{"1"};
    Answer default_version{"2"};
    // While this is true, `wsl.exe --version` does not run and `wsl_version` has no effect.
    bool kernel_file = true;
    Answer wsl_version{"WSL version: 2.0.14.0\r\nKernel version: 5.15.133.1-1\r\n"};
    // While this is true, the WSL system check does not run and the two fields below have no
    // effect.
    bool docker_answers = true;
    int wsl_system_exit = 0;
    std::string wsl_system_err;
};

Json rule(std::vector<std::string> args, const Answer& answer) {
    Json r = {{"args", std::move(args)}, {"exit", answer.exit}};
    if (answer.utf16) {
        // The bytes go in as hex because a JSON string must be valid UTF-8, which the mark FF FE
        // is not.
        r["stdout_hex"] = utf16_hex(answer.out);
    } else {
        r["stdout"] = answer.out;
    }
    return r;
}

void set_up_computer(testing::WindowsFakes& fakes, const ReadinessComputer& computer) {
    // Pairs each script with the answer for it. The pointers lead to the file's constants and to
    // the caller's `computer`, both of which outlive the loop below.
    const std::pair<const std::string*, const Answer*> answers[] = {
        {&virtualization, &computer.virtualization}, {&administrator, &computer.administrator},
        {&wsl_feature, &computer.wsl_feature},       {&wsl_service, &computer.wsl_service},
        {&vm_platform, &computer.vm_platform},       {&default_version, &computer.default_version},
    };
    Json rules = Json::array();
    // The rule holds the whole command line, script included, so an answer belongs to one exact
    // script text.
    for (const auto& [script, answer] : answers) rules.push_back(rule(powershell_command(*script), *answer));
    fakes.tools.scenario("powershell", {{"rules", rules}});
    // Built by hand because `rule` has no place for stderr, and stderr is where this check finds
    // its error codes.
    Json system = {{"args", {"--system", "--exec", "true"}}, {"exit", computer.wsl_system_exit},
                   {"stderr", computer.wsl_system_err}};
    fakes.tools.scenario("wsl.exe", {{"rules", {rule({"--version"}, computer.wsl_version), system}}});
    if (computer.kernel_file) {
        // The folders must exist first, since opening a stream does not create them. The temporary
        // stream closes at the end of its statement, so the content is on disk before a probe
        // looks.
        std::filesystem::create_directories(fakes.kernel_file().parent_path());
        std::ofstream(fakes.kernel_file()) << "kernel";
    }
    // Without this block no fake `docker` is set up, which stands for a Docker that does not
    // answer.
    if (computer.docker_answers) {
        fakes.tools.install("docker");
        fakes.tools.scenario("docker", {{"rules", {testing::answer(testing::version_args, "1.43\n")}}, {"default", {{"exit", 1}}}});
    }
}

// The Windows tools that ran, in order, by name.
std::vector<std::string> runs_of(const testing::WindowsFakes& fakes) {
    std::vector<std::string> out;
    for (const auto& call : fakes.tools.calls()) {
        if (call.tool == "powershell") {
            // A probe has four arguments with the script last, as `powershell_probe_arguments`
            // builds them. The size is tested first, so a shorter list is never indexed at 3.
            const auto name = call.argv.size() == 4 ? script_names.find(call.argv[3]) : script_names.end();
            // A script that matches none of the constants still takes its place in the list, so an
            // unexpected run fails the comparison instead of vanishing.
            out.push_back(name != script_names.end() ? name->second : "unknown powershell");
        } else if (call.tool == "wsl.exe") {
            // Joins the arguments into one line, such as "wsl --system --exec true". Tools other
            // than these two, `docker` among them, are left out of the list, so the expected runs
            // do not mention them.
            std::string line = "wsl";
            for (const auto& a : call.argv) line += " " + a;
            out.push_back(line);
        }
    }
    return out;
}

// Gives each test its own fakes and starts telemetry before the body runs, because the tests read
// the queued events.
class WindowsReadiness : public ::testing::Test {
protected:
    void SetUp() override { testing::start_quiet_telemetry(); }

    testing::WindowsFakes fakes;
};

using Result = std::expected<std::optional<Blocker>, commands::Problem>;

// Builds the whole Problem a failed probe should give, so a comparison covers the sentence shown
// to the user as well as the detail.
commands::Problem failed(std::string_view label, std::string_view detail) {
    return commands::make_problem_with_detail(
        fmt::format("Zephlin could not check {}. Close and reopen Zephlin to try again.", label), detail);
}

// The runs when no feature is missing. The WSL service is not among them, since it is asked only
// when the WSL feature is off.
const std::vector<std::string> all_features = {"virtualization", "administrator", "wsl feature", "vm platform",
                                               "default version"};
// Takes the list by value, so extending it leaves `all_features` as it is for the other cases.
std::vector<std::string> then(std::vector<std::string> runs, std::initializer_list<std::string> more) {
    runs.insert(runs.end(), more);
    return runs;
}

struct ComputerCase {
    const char* name;
    ReadinessComputer computer;
    // Takes a blocker, `std::nullopt` for nothing in the way, or `std::unexpected` for a failed
    // check; the last two are different answers.
    Result expected;
    Outcome outcome;
    std::vector<std::string> runs;  // the probes that ran, in order
};

// Each computer from scratch: the answer, the probes run for it, and the telemetry outcome.
void expect_answers(std::span<const ComputerCase> cases) {
    // The table tests use plain `TEST` without the fixture, so telemetry is started here.
    testing::start_quiet_telemetry();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New fakes for each case keep the calls of one computer out of the next one's list of
        // runs.
        testing::WindowsFakes computer;
        set_up_computer(computer, c.computer);
        const auto answer = windows_blocker(computer.host());
        EXPECT_EQ(answer, c.expected);
        if (!answer && !c.expected) {
            EXPECT_EQ(answer.error(), c.expected.error());  // readable when only the Problem differs
        }
        EXPECT_EQ(runs_of(computer), c.runs);
        const auto events = testing::queued_events();
        // Ends the remaining cases when nothing is queued, because `back()` on an empty list is
        // undefined.
        ASSERT_FALSE(events.empty());
        // Only the newest event is compared, as the queue can still hold events from the cases
        // before.
        EXPECT_EQ(events.back(), telemetry::EventData(telemetry::WindowsStage{c.outcome}));
    }
}

// Starts from a ready computer, lets `change` alter it and returns the copy. The function runs at
// once, so lambdas that capture by reference are fine here.
ReadinessComputer with(std::function<void(ReadinessComputer&)> change) {
    ReadinessComputer computer;
    change(computer);
    return computer;
}

// The cases follow the order of the probes. The lists of runs matter as much as the blockers: they
// show that no probe runs after the deciding one, and that the service is asked only when the
// feature is off.
TEST(WindowsBlocker, EachBlockerComesFromTheProbesThatDecideIt) {
    // State 2 is a disabled feature. The service answer stays False, so WSL is not there as a
    // package either.
    const ReadinessComputer no_wsl = with([](ReadinessComputer& c) { c.wsl_feature.out = "2"; });
    const ComputerCase cases[] = {
        {"firmware off and no hypervisor, even for a user",
         with([](ReadinessComputer& c) {
             c.virtualization.out = "hypervisor=False\nfirmware=False";
             // This answer is never read: the run ends after the first probe, so the blocker stays
             // the same for a user.
             c.administrator.out = "False";
         }),
         Blocker::virtualization_disabled, Outcome::VirtualizationDisabled, {"virtualization"}},
        {"no WSL, administrator", no_wsl, Blocker::wsl_absent, Outcome::WslAbsent,
         {"virtualization", "administrator", "wsl feature", "wsl service"}},
        {"no WSL, user", with([&](ReadinessComputer& c) {
             c = no_wsl;
             // Lower case and surrounded by spaces, yet it must count as False.
             c.administrator.out = " false ";
         }),
         Blocker::not_administrator, Outcome::NotAdministrator, {"virtualization", "administrator", "wsl feature", "wsl service"}},
        {"WSL as a package, platform absent", with([&](ReadinessComputer& c) {
             c = no_wsl;
             // The installed service makes up for the disabled feature, so the check goes on to
             // the platform. There state 3, absent, blocks just as 2 does.
             c.wsl_service.out = "True";
             c.vm_platform.out = "3";
         }),
         Blocker::virtual_machine_platform_disabled, Outcome::VirtualMachinePlatformDisabled,
         {"virtualization", "administrator", "wsl feature", "wsl service", "vm platform"}},
        {"platform off, user", with([](ReadinessComputer& c) {
             c.vm_platform.out = "2";
             // The missing platform feature is found last, but the administrator answer read two
             // probes earlier turns the blocker into `not_administrator`.
             c.administrator.out = "False";
         }),
         Blocker::not_administrator, Outcome::NotAdministrator, {"virtualization", "administrator", "wsl feature", "vm platform"}},
        {"version 1, even for a user", with([](ReadinessComputer& c) {
             c.default_version.out = "1";
             // Being a plain user changes the blocker only for a missing feature, so version 1 is
             // still reported as `wsl_one`.
             c.administrator.out = "False";
         }),
         Blocker::wsl_one, Outcome::WslOne, all_features},
        {"no kernel file and none named by wsl.exe", with([](ReadinessComputer& c) {
             c.kernel_file = false;
             // Sent as UTF-16. The second line holds a dotted version too, but it belongs to WSLg
             // and must not be taken for a kernel.
             c.wsl_version = {"WSL version: 2.0.14.0\nWSLg version: 1.0.59\n", 0, true};
         }),
         Blocker::wsl_no_kernel, Outcome::WslNoKernel, then(all_features, {"wsl --version"})},
        {"Docker silent and no nested virtualization", with([](ReadinessComputer& c) {
             // The WSL system check runs only because Docker is silent; all the earlier probes
             // pass.
             c.docker_answers = false;
             c.wsl_system_exit = 1;
             // The code stands at the end of a longer path, so it has to be found inside the text
             // rather than compared with all of it.
             c.wsl_system_err = "Error code: Wsl/Service/CreateInstance/CreateVm/HCS/0x80370102\n";
         }),
         Blocker::nested_virtualization_unavailable, Outcome::NestedVirtualizationUnavailable,
         then(all_features, {"wsl --system --exec true"})},
    };
    expect_answers(cases);
}

// Covers the other ways to be ready: each case has something unusual in it that must not be
// mistaken for a blocker.
TEST(WindowsBlocker, AReadyComputerHasNoBlocker) {
    const ComputerCase cases[] = {
        {"ready", ReadinessComputer{}, std::nullopt, Outcome::Ready, all_features},
        {"ready, answers in UTF-16", with([](ReadinessComputer& c) {
             // Marks the five answers that are read on this computer. The service answer is left
             // out because that probe does not run.
             for (Answer* a : {&c.virtualization, &c.administrator, &c.wsl_feature, &c.vm_platform, &c.default_version})
                 a->utf16 = true;
             // Upper case must count as True as well, here after decoding from UTF-16.
             c.administrator.out = "TRUE\r\n";
         }),
         std::nullopt, Outcome::Ready, all_features},
        {"a hypervisor without the firmware flag", with([](ReadinessComputer& c) { c.virtualization.out = "hypervisor=True\nfirmware=False"; }),
         std::nullopt, Outcome::Ready, all_features},
        {"no kernel file but a kernel named by wsl.exe", with([](ReadinessComputer& c) {
             // Without the file, the kernel line printed by `wsl.exe` is enough, at the price of
             // one more run.
             c.kernel_file = false;
             c.wsl_version = {"WSL version: 2.1.5.0\r\nKernel version: 5.15.153.1-2\r\n", 0, true};
         }),
         std::nullopt, Outcome::Ready, then(all_features, {"wsl --version"})},
        {"Docker answers, so the WSL system is not asked", with([](ReadinessComputer& c) {
             // These two values would block if the WSL system check ran. An answering Docker keeps
             // it from running, so the computer counts as ready.
             c.wsl_system_exit = 1;
             c.wsl_system_err = "HCS_E_HYPERV_NOT_INSTALLED";
         }),
         std::nullopt, Outcome::Ready, all_features},
        {"Docker silent, WSL starts", with([](ReadinessComputer& c) { c.docker_answers = false; }), std::nullopt, Outcome::Ready,
         then(all_features, {"wsl --system --exec true"})},
    };
    expect_answers(cases);
}

// A failed probe yields a Problem with the raw output in its detail, never a blocker. The whole
// answer is checked: state 12 is not read as 1, and "firmwar=True" has the right number of lines
// but not the firmware result. A nonzero exit code fails the probe even with empty output.
TEST(WindowsBlocker, TheFirstFailedProbeEndsTheCheck) {
    const ComputerCase cases[] = {
        {"an administrator answer that is neither", with([](ReadinessComputer& c) { c.administrator.out = "Yes"; }),
         std::unexpected(failed("Windows administrator rights (powershell)", "Expected True or False; probe returned: Yes")),
         Outcome::CheckFailed, {"virtualization", "administrator"}},
        {"install state 12", with([](ReadinessComputer& c) { c.wsl_feature.out = "12"; }),
         std::unexpected(failed("the WSL feature state (powershell)",
                                "Expected InstallState 1 (enabled), 2 (disabled), or 3 (absent); probe returned: 12")),
         Outcome::CheckFailed, {"virtualization", "administrator", "wsl feature"}},
        {"one line of virtualization", with([](ReadinessComputer& c) { c.virtualization.out = "hypervisor=True"; }),
         std::unexpected(failed("Windows virtualization support (powershell)", "Unexpected probe output: hypervisor=True")),
         Outcome::CheckFailed, {"virtualization"}},
        {"the firmware line missing", with([](ReadinessComputer& c) { c.virtualization.out = "hypervisor=True\nfirmwar=True"; }),
         std::unexpected(failed("Windows virtualization support (powershell)",
                                "Missing firmware result: hypervisor=True\nfirmwar=True")),
         Outcome::CheckFailed, {"virtualization"}},
        {"a failing feature query", with([](ReadinessComputer& c) { c.wsl_feature = {"", 1}; }),
         std::unexpected(failed("the WSL feature state (powershell)", "Probe exited with exit code: 1\nstdout:\n\nstderr:\n")),
         Outcome::CheckFailed, {"virtualization", "administrator", "wsl feature"}},
        {"default version 3", with([](ReadinessComputer& c) { c.default_version.out = "3"; }),
         std::unexpected(failed("the default WSL version (registry)", "Expected default WSL version 1 or 2; probe returned: 3")),
         Outcome::CheckFailed, all_features},
        {"wsl.exe without --version", with([](ReadinessComputer& c) {
             // With the file gone, `wsl.exe --version` has to decide. Its failure leaves the
             // question open, so the result is a failed check and not `wsl_no_kernel`.
             c.kernel_file = false;
             c.wsl_version = {"", 1};
         }),
         std::unexpected(failed("the WSL version (wsl.exe --version)", "Probe exited with exit code: 1\nstdout:\n\nstderr:\n")),
         Outcome::CheckFailed, then(all_features, {"wsl --version"})},
    };
    expect_answers(cases);
}

TEST(WindowsKernelVersion, FindsAKernelInEnglishAndTranslatedOutput) {
    // An English kernel line may have a plain number such as 6 or a suffix of letters, digits and
    // hyphens, but no empty suffix, empty part or plus sign. Translated output is judged by its
    // first two lines that are not blank, and there both versions need dots. The bytes EF BC 9A
    // are the full-width colon, accepted like the plain one.
    const std::pair<const char*, bool> cases[] = {
        {"WSL version: 2.1.5.0\nKernel version: 5.15.153.1-2\nWSLg version: 1.0.60", true},
        {"  kernel VERSION : 5.15.153.1-microsoft-standard-WSL2", true},
        {"Kernel version: 6", true},
        {"WSL-Version: 2.1.5.0\r\nKernelversion: 5.15.146.1-2\r\n", true},
        {"\n\nWSL-Version\xEF\xBC\x9A 2.1.5.0\nKernelversion\xEF\xBC\x9A 5.15.146.1-2", true},
        {"WSL version: 2.0.14.0\nWSLg version: 1.0.59", false},
        {"Kernel version: 5.15-", false},
        {"Kernel version: 5..15", false},
        {"Kernel version: 5.15-rc1+", false},
        {"WSL-Version: 2\nKernelversion: 5", false},  // translated lines need dotted versions
        {"Version: 2.1.5.0\nKernelversion: 5.15.146.1-2", false},
        {"WSLVersion: 2.1.5.0\nKernelversion: 5.15.146.1-2", false},  // "wsl" must be a word of its own
        {"WSL version: 2.1.5.0", false},
        {"", false},
    };
    for (const auto& [text, kernel] : cases) EXPECT_EQ(wsl_version_names_kernel(text), kernel) << text;
}

TEST_F(WindowsReadiness, TheKernelFileMustBeAFileUnderSystemRoot) {
    // Nothing has been created yet, and a missing file is a normal answer, not a failure.
    EXPECT_EQ(check_wsl_kernel_file(fakes.host()), KernelFile::absent);
    // Puts a folder where the file belongs. It must fail the check instead of counting as present
    // or absent.
    std::filesystem::create_directories(fakes.kernel_file());
    EXPECT_EQ(check_wsl_kernel_file(fakes.host()),
              std::unexpected(failed("the WSL kernel file", fakes.kernel_file().string() + " is not a file")));
    // Removes only the last folder; its parents stay, so the file can be written in its place.
    std::filesystem::remove(fakes.kernel_file());
    std::ofstream(fakes.kernel_file()) << "kernel";
    EXPECT_EQ(check_wsl_kernel_file(fakes.host()), KernelFile::present);

    WindowsHost no_root = fakes.host();
    // Returns an empty value for every variable. An empty `SystemRoot` must fail like a missing
    // one, since no path can be built from it.
    no_root.env = [](std::string_view) { return std::optional<std::string>(""); };
    EXPECT_EQ(check_wsl_kernel_file(no_root), std::unexpected(failed("the WSL kernel file", "SystemRoot is missing or empty")));
}

TEST_F(WindowsReadiness, AHungProbeIsStoppedAndFailsTheCheck) {
    Json hang = {{"args", powershell_command(virtualization)}, {"sleep", 300}};
    fakes.tools.scenario("powershell", {{"rules", {hang}}});
    WindowsHost host = fakes.host();
    // Shortens the limit so that the test does not wait for the usual one.
    host.probe_time_limit = std::chrono::milliseconds(300);
    const auto started = std::chrono::steady_clock::now();
    const auto answer = windows_blocker(host);
    // The bound is 500 times the 300 millisecond limit, so a slow computer still passes, while a
    // probe that is left to hang does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(150));
    ASSERT_FALSE(answer.has_value());
    // The detail says that the probe was stopped, where other failures give an exit code; the two
    // outputs follow, both empty here.
    EXPECT_EQ(answer.error(), failed("Windows virtualization support (powershell)",
                                     "Probe did not finish in time and was stopped.\nstdout:\n\nstderr:\n"));
    EXPECT_EQ(testing::queued_events().back(), telemetry::EventData(telemetry::WindowsStage{Outcome::CheckFailed}));
}

TEST_F(WindowsReadiness, OtherSystemsHaveNoBlockerAndRunNothing) {
    WindowsHost linux_host = fakes.host();
    // Only the system differs from the fixture's host, so nothing else can explain why no probe
    // runs.
    linux_host.system = fs::HostSystem::linux;
    // Counted before the call because the queue need not be empty; what matters is that it does
    // not grow.
    const auto before = testing::queued_events().size();
    // `Result(std::nullopt)` is a successful answer with no blocker in it, which a failed check
    // would not equal.
    EXPECT_EQ(windows_blocker(linux_host), Result(std::nullopt));
    EXPECT_TRUE(fakes.tools.calls().empty());
    EXPECT_EQ(testing::queued_events().size(), before);
}

TEST(WindowsBlockerInstruction, EachBlockerHasItsOwnText) {
    EXPECT_EQ(windows_blocker_instruction(Blocker::virtualization_disabled),
              "Virtualization is switched off in this machine's firmware. It has to be turned on there, which Zephlin "
              "cannot do: restart, open the firmware settings, and enable Intel VT-x or AMD-V.");
    EXPECT_EQ(windows_blocker_instruction(Blocker::wsl_one),
              "Windows Subsystem for Linux is at version 1. Open Windows Terminal or PowerShell as an administrator, run "
              "`wsl --set-default-version 2`, restart Windows, and start Zephlin again.");
    std::set<std::string> texts;
    // Walks the numeric values from 0, which relies on `Blocker` being numbered without gaps and
    // ending with `not_administrator`. A value added after that one is not visited until the bound
    // is changed.
    for (int b = 0; b <= static_cast<int>(Blocker::not_administrator); ++b)
        texts.insert(windows_blocker_instruction(static_cast<Blocker>(b)));
    // The set drops equal texts, so seven entries prove that no two of the seven blockers share an
    // instruction.
    EXPECT_EQ(texts.size(), 7u);
}

// The setup window reaches the readiness commands through the table; on this system nothing blocks.
TEST(WindowsCommands, TheSetupWindowGoesOnWhereThereIsNoWindows) {
    // On Windows the commands would look at the real computer, whose answers are not known here.
    if (fs::build_host_system() == fs::HostSystem::windows) GTEST_SKIP() << "this build runs the Windows checks";
    testing::FakeTools tools;  // nothing may run: the fakes answer nothing
    zephlin::testing::TempDir data;
    // Points the data folder at a temporary one, so the test stays out of the user's own data.
    tools.set("XDG_DATA_HOME", data.path().string());
    zephlin::testing::ScopedCommandTable table(commands());
    auto app = zephlin::testing::start_setup_window_app();
    // Stops here without an app, because the calls below dereference it.
    ASSERT_TRUE(app);
    const auto call = [&](std::string_view name, std::string_view args = "{}") {
        auto answer = app->call("main", app::embedded_origin, app::embedded_url("index.html"), name, args);
        EXPECT_TRUE(answer.has_value()) << name;
        // An absent answer is reported above and replaced by an empty one, so the later
        // comparisons fail normally instead of reading a missing value.
        return answer.value_or(app::fake::PageAnswer{});
    };
    // The expected JSON is the exact text the page receives: no blocker is null, and a failure is
    // an object with the `detail` and the `said` sentence. The instruction is taken from
    // `blocker_instruction`, so the case checks the way through the table and not the wording.
    const struct {
        const char* name;
        const char* args;
        bool ok;
        std::string json;
    } cases[] = {
        {"windows_blocker", "{}", true, "null"},
        {"windows_restart_pending", "{}", true, "false"},
        {"windows_blocker_instruction", R"({"blocker":"nested-virtualization-unavailable"})", true,
         Json(std::string(blocker_instruction(Blocker::nested_virtualization_unavailable))).dump()},
        {"windows_restart", "{}", false,
         R"({"detail":"this computer does not run Windows","said":"Zephlin could not restart Windows. Restart it from the Start menu."})"},
    };
    for (const auto& c : cases) {
        const auto answer = call(c.name, c.args);
        EXPECT_EQ(answer.ok, c.ok) << c.name << ": " << answer.json_text;
        EXPECT_EQ(answer.json_text, c.json) << c.name;
    }
    // An unknown blocker is refused before any body runs.
    const auto refused = call("windows_blocker_instruction", R"({"blocker":"wsl-two"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json_text.find("unknown variant `wsl-two`"), std::string::npos) << refused.json_text;
    // Checked last, so it covers every call above, the refused one included.
    EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
}  // namespace zephlin::engine
