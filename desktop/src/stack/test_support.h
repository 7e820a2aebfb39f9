#pragma once
// Test support for the sealed secret store and the providers built on it (included by *_test.cpp
// only): the fake `powershell` of testing/fakes on a private search path, playing a scenario, with
// its runs read back.

#include "testing/build_paths.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zephlin::stack::testing {

struct PowershellRun {
    std::vector<std::string> argv;
    nlohmann::json env;  // the variables named by ZEPHLIN_FAKE_LOG_ENV
};

class FakePowershell {
public:
    explicit FakePowershell(std::string logged_env = "")
        : fake_dir_("ZEPHLIN_FAKE_DIR", (dir_ / "scenario").string()),
          logged_env_("ZEPHLIN_FAKE_LOG_ENV", std::move(logged_env)) {
        std::filesystem::create_directories(dir_ / "bin");
        std::filesystem::create_directories(dir_ / "scenario");
        std::filesystem::create_symlink(zephlin::testing::fakes_dir() / "powershell",
                                        dir_ / "bin" / "powershell");
    }

    // The only folder the program looks `powershell` up in.
    std::string search_path() const { return (dir_ / "bin").string(); }
    // A file in the fake's own folder (for `save_stdin`).
    std::filesystem::path file(const std::string& name) const { return dir_ / "scenario" / name; }

    void scenario(const nlohmann::json& script) const {
        std::ofstream(dir_ / "scenario" / "powershell.json") << script.dump();
    }

    std::vector<PowershellRun> runs() const {
        std::vector<PowershellRun> out;
        std::ifstream in(dir_ / "scenario" / "calls.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto value = nlohmann::json::parse(line);
            out.push_back({value["argv"].get<std::vector<std::string>>(), value["env"]});
        }
        return out;
    }

private:
    zephlin::testing::TempDir dir_;
    zephlin::testing::ScopedEnv fake_dir_;
    zephlin::testing::ScopedEnv logged_env_;
};

// A rule that answers the PowerShell run of exactly this script.
inline nlohmann::json script_rule(std::string_view script, nlohmann::json answer) {
    answer["args"] = {"-NoProfile", "-NonInteractive", "-Command", std::string(script)};
    return answer;
}

}  // namespace zephlin::stack::testing
