#pragma once
// Test support for the Windows readiness suites (included by *_test.cpp only): a Windows folder of
// fake system tools, the host that points at it, and telemetry that keeps its events in memory.
//
// The fakes sit where Windows keeps the real tools (`Windows\System32\wsl.exe`, ...,
// `System32\WindowsPowerShell\v1.0\powershell`), so the lookup of the system folder is what the
// tests exercise; PATH holds only the fake engine clients (see test_helpers.h).

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/test_helpers.h"
#include "engine/windows_tools.h"
#include "telemetry/telemetry.h"
#include "testing/temp_home.h"

namespace zephlin::commands {
// Readable failures in these suites' expectations.
inline void PrintTo(const Problem& problem, std::ostream* out) { *out << problem_diagnostic_text(problem); }
}  // namespace zephlin::commands

namespace zephlin::engine::testing {

inline std::vector<std::string> powershell_command(std::string script) {
    return {"-NoProfile", "-NonInteractive", "-Command", std::move(script)};
}

class WindowsFakes {
public:
    WindowsFakes() {
        for (const char* tool : {"wsl.exe", "dism.exe", "reg.exe", "shutdown.exe"})
            tools.install_at(tool, system32() / tool);
        tools.install_at("powershell", system32() / "WindowsPowerShell" / "v1.0" / "powershell");
    }

    std::filesystem::path windows() const { return tools.root() / "Windows"; }
    std::filesystem::path system32() const { return windows() / "System32"; }
    std::filesystem::path powershell_folder() const { return system32() / "WindowsPowerShell" / "v1.0"; }
    std::filesystem::path kernel_file() const { return system32() / "lxss" / "tools" / "kernel"; }

    // A Windows computer whose system folder is the fakes' folder.
    WindowsHost host() const {
        WindowsHost host;
        host.system = fs::HostSystem::windows;
        host.env = [root = windows().string()](std::string_view name) -> std::optional<std::string> {
            if (name == "SystemRoot") return root;
            return std::nullopt;
        };
        host.probe_time_limit = std::chrono::seconds(20);
        return host;
    }

    FakeTools tools;
};

// Telemetry on for this process, its state in a folder of its own and nothing sent anywhere.
inline void start_quiet_telemetry() {
    static zephlin::testing::TempDir folder;
    telemetry::TelemetrySettings settings;
    settings.local_data_folder = [] { return std::optional<std::filesystem::path>(folder.path()); };
    settings.os_version = [] { return std::optional<telemetry::NumericVersion>(); };
    settings.built_in_endpoint = "";
    settings.env = [](std::string_view) { return std::optional<std::string>(); };
    settings.log = [](std::string_view) {};
    telemetry::init_setup_telemetry(settings);
    ASSERT_NE(telemetry::process_telemetry().handle(), nullptr);
}

// The queued events of this process, oldest first.
inline std::vector<telemetry::EventData> queued_events() {
    std::vector<telemetry::EventData> out;
    const auto handle = telemetry::process_telemetry().handle();
    if (!handle) return out;
    const auto state = telemetry::snapshot_telemetry_state(*handle->store);
    if (state)
        for (const auto& event : state->queue) out.push_back(event.data);
    return out;
}

}  // namespace zephlin::engine::testing
