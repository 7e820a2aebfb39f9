/*
 * Gives a test fixed inputs for telemetry code and a way to read back what it logged. LogCapture
 * hands out a sink that appends under a mutex, and lines() returns a copy taken under the same
 * lock, so a test may read while other threads still log.
 */
#pragma once
// Helpers for the telemetry tests only: a log sink that keeps its lines, an environment made of a
// map, and ready-made records.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/paths.h"
#include "telemetry/telemetry.h"

namespace zephlin::telemetry::test {

class LogCapture {
public:
    // The sink keeps a bare pointer to this capture, so the capture must outlive every copy of the
    // sink.
    LogSink sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The returned lookup owns the map. A missing name gives nullopt, but a name set to "" gives an
// empty string.
inline fs::EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto found = values.find(std::string(name));
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

inline NumericVersion version(std::vector<std::uint32_t> parts) { return NumericVersion{std::move(parts)}; }

inline Context sample_context(std::optional<NumericVersion> os = std::nullopt) {
    return Context{
        .zephlin_distribution = TelemetryDistribution::Desktop,
        .zephlin_version = version({0, 3, 2}),
        .zephlin_platform = Platform::Windows,
        .zephlin_arch = Arch::X86_64,
        .zephlin_os_version = std::move(os),
        .zephlin_engine = Engine::None,
        .runtime_env = RuntimeEnv::Production,
    };
}

}  // namespace zephlin::telemetry::test
