#pragma once
// Test support (included by *_test.cpp only): the `image_pull` telemetry events this process
// recorded. The first use starts the process-wide telemetry with its state in a private folder,
// no intake and a silent log, so events are queued in that state file and sent nowhere; later
// uses read the queue back. Telemetry starts once per process, so callers compare counts before
// and after the work they look at.

#include "telemetry/telemetry.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <optional>
#include <variant>
#include <vector>

namespace zephlin::testing {

inline void start_private_telemetry() {
    // Lives until the process ends (a delivery thread may still write to it after a test).
    static TempDir folder;
    if (telemetry::process_telemetry().handle()) return;
    telemetry::TelemetrySettings settings;
    settings.local_data_folder = [path = folder.path()] { return std::optional<std::filesystem::path>(path); };
    settings.os_version = [] { return std::optional<telemetry::NumericVersion>(); };
    settings.built_in_endpoint = "";
    settings.env = [](std::string_view) { return std::optional<std::string>(); };
    settings.log = [](std::string_view) {};
    telemetry::init_setup_telemetry(settings);
    ASSERT_NE(telemetry::process_telemetry().handle(), nullptr) << "telemetry did not start";
}

inline std::vector<telemetry::ImagePull> image_pull_events() {
    std::vector<telemetry::ImagePull> out;
    const auto handle = telemetry::process_telemetry().handle();
    if (!handle) return out;
    const auto state = telemetry::snapshot_telemetry_state(*handle->store);
    if (!state) return out;
    for (const auto& event : state->queue)
        if (const auto* pull = std::get_if<telemetry::ImagePull>(&event.data)) out.push_back(*pull);
    return out;
}

}  // namespace zephlin::testing
