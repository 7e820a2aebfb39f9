#pragma once
// Test support for the engine suites (included by *_test.cpp only): a private world of fake engine
// tools. `FakeTools` makes a home folder, a `bin` folder that is the whole PATH, and the scenario
// folder the fakes read (testing/fakes/fake_tool.py), and clears the engine's endpoint variables;
// everything is put back when it goes out of scope.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/engine_runtime.h"
#include "testing/build_paths.h"
#include "testing/temp_home.h"

namespace zephlin::engine::testing {

inline std::filesystem::path fakes_folder() { return zephlin::testing::fakes_dir(); }

struct ToolCall {
    std::string tool;
    std::vector<std::string> argv;
    std::string path;  // the child's PATH
    std::string cwd;
};

class FakeTools {
public:
    FakeTools() {
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(scenarios());
        std::filesystem::create_directories(home());
        set("PATH", bin().string());
        set("HOME", home().string());
        set("ZEPHLIN_FAKE_DIR", scenarios().string());
        for (const char* name : {"USERPROFILE", "LOCALAPPDATA", "ProgramFiles", "ProgramData", "DOCKER_HOST",
                                 "DOCKER_CONTEXT", "CONTAINER_HOST", "CONTAINER_CONNECTION"})
            set(name, std::nullopt);
    }
    ~FakeTools() {
        // Last set, first put back: a variable set twice ends as it was before the test.
        while (!env_.empty()) env_.pop_back();
    }
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path bin() const { return dir_ / "bin"; }
    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path scenarios() const { return dir_ / "scenario"; }
    // Where the default installation root's engine folder lies under the fake home.
    std::filesystem::path engine_folder() const { return home() / "Zephlin" / "zephlin-engine"; }

    // Puts the fake `tool` on PATH (under its own name).
    std::filesystem::path install(const std::string& tool) { return install_at(tool, bin() / tool); }
    // Puts the fake `tool` at any path (a Docker Desktop under LOCALAPPDATA).
    std::filesystem::path install_at(const std::string& tool, const std::filesystem::path& target) {
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::remove(target);
        std::filesystem::create_symlink(fakes_folder() / tool, target);
        return target;
    }
    // The script that the fake answers from: {"rules": [...], "default": {...}}.
    void scenario(const std::string& tool, const nlohmann::json& script) {
        std::ofstream(scenarios() / (tool + ".json")) << script.dump();
    }
    // Every run of every fake, in order.
    std::vector<ToolCall> calls() const {
        std::vector<ToolCall> out;
        std::ifstream in(scenarios() / "calls.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto value = nlohmann::json::parse(line);
            out.push_back({value["tool"], value["argv"], value["path"].is_string() ? value["path"].get<std::string>() : "",
                           value["cwd"]});
        }
        return out;
    }
    std::vector<std::vector<std::string>> argv_of(const std::string& tool) const {
        std::vector<std::vector<std::string>> out;
        for (auto& call : calls())
            if (call.tool == tool) out.push_back(call.argv);
        return out;
    }

    // Sets (or with nullopt unsets) a variable until the end of the test.
    void set(const std::string& name, std::optional<std::string> value) {
        env_.push_back(std::make_unique<zephlin::testing::ScopedEnv>(name, std::move(value)));
    }

private:
    zephlin::testing::TempDir dir_;
    std::vector<std::unique_ptr<zephlin::testing::ScopedEnv>> env_;
};

// Scenario pieces.
inline nlohmann::json answer(std::vector<std::string> args, std::string out, int exit = 0) {
    return {{"args", std::move(args)}, {"stdout", std::move(out)}, {"exit", exit}};
}
inline nlohmann::json fail(std::vector<std::string> args, std::string err, int exit = 1) {
    return {{"args", std::move(args)}, {"stderr", std::move(err)}, {"exit", exit}};
}
inline const std::vector<std::string> version_args = {"version", "--format", "{{.Server.APIVersion}}"};
// The runtime of the suites whose fake engine is `docker`.
inline const ContainerRuntime docker{Engine::docker};

}  // namespace zephlin::engine::testing
