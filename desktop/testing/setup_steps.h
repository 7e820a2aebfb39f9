#pragma once
// The setup window's progress events (`setup:progress`) as a test compares them: step, running,
// ok and detail; an image-download step's figures are appended to the detail as " done/total".

#include "platform/app/fake/fake_app.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace zephlin::testing {

struct SeenStep {
    std::string step;
    bool running = false;
    bool ok = true;
    std::string detail;
    bool operator==(const SeenStep&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SeenStep& s) {
    return out << s.step << (s.running ? " running " : " done ") << (s.ok ? "ok " : "failed ") << '"' << s.detail
               << '"';
}

// A step that runs, and one that ended (well unless `ok` is false).
inline SeenStep R(std::string step, std::string detail) { return {std::move(step), true, true, std::move(detail)}; }
inline SeenStep D(std::string step, std::string detail, bool ok = true) {
    return {std::move(step), false, ok, std::move(detail)};
}

// The progress events from the `from`-th emitted event on. A download figure repeated by the
// ticker while pulls run counts once: only changes are kept. A row that only counts how long the
// engine has been silent tells the machine's load, not the step: it is left out, with the row it
// returns to, so the steps compare alike on a busy machine.
inline std::vector<SeenStep> setup_steps(const app::fake::FakeApp& app, std::size_t from = 0) {
    std::vector<SeenStep> out;
    bool after_silence = false;
    const auto events = app.emitted_events();
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i].event != "setup:progress") continue;
        const auto step = nlohmann::json::parse(events[i].payload_json);
        auto detail = step.at("detail").get<std::string>();
        const bool downloads = step.contains("downloads");
        if (downloads) {
            const auto& figures = step["downloads"];
            detail += " " + std::to_string(figures.at("done").get<int>()) + "/" +
                      std::to_string(figures.at("total").get<int>());
        }
        SeenStep seen{step.at("step").get<std::string>(), step.at("running").get<bool>(), step.at("ok").get<bool>(),
                      std::move(detail)};
        if (seen.running && seen.detail.find(": the engine has not answered for ") != std::string::npos) {
            after_silence = true;
            continue;
        }
        const bool repeated = !out.empty() && out.back() == seen;
        if (repeated && (downloads || after_silence)) continue;
        after_silence = false;
        out.push_back(std::move(seen));
    }
    return out;
}

}  // namespace zephlin::testing
