#pragma once
// A test `cli-bundle` holding the fake back-end tool (testing/fakes/back-end-tool), with the
// digests of its two files, for the suites that run the back end's verbs.
//
// Layout under a private folder: `program/cli-bundle/runtime/node` (a copy of python3, so the
// fake is the program's direct child and its logged environment is exactly what the program
// passed), `program/cli-bundle/cli/index.js` (a copy of the fake), `program/cli-bundle/cli/fake-dir`
// (where the fake finds its scenario), and the scenario folder `fake/`. `source()` is what
// `set_cli_bundle_source_for_testing` takes; `UseFakeBackEndTool` installs it for one scope.

#include <filesystem>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "intelligence/back_end_tool.h"
#include "testing/temp_home.h"

namespace zephlin::testing {

struct BackEndToolCall {
    std::vector<std::string> argv;  // without the runtime and the script
    std::string cwd;
    long pid = 0;
    std::map<std::string, std::string> env;
};

class FakeBackEndTool {
public:
    FakeBackEndTool();

    std::filesystem::path program_folder() const { return dir_ / "program"; }
    std::filesystem::path runtime_path() const { return program_folder() / "cli-bundle" / "runtime" / "node"; }
    std::filesystem::path script_path() const { return program_folder() / "cli-bundle" / "cli" / "index.js"; }
    std::filesystem::path scenario_folder() const { return dir_ / "fake"; }
    // A scratch folder of the fixture (installation roots, pid files).
    std::filesystem::path scratch() const { return dir_ / "scratch"; }

    const std::string& runtime_sha256() const { return runtime_sha256_; }
    const std::string& script_sha256() const { return script_sha256_; }
    intelligence::CliBundleSource source() const;
    // The bundle as `locate_cli_bundle` gives it: verified, its files held for running.
    intelligence::CliBundle bundle() const;

    // {"rules": [...], "default": {...}} as testing/fakes/back-end-tool reads it.
    void scenario(const nlohmann::json& script) const;
    // Every run answers `out` on standard output and exits with `exit_code`.
    void answer(const std::string& out, int exit_code = 0) const;
    // Every run of the fake so far, in order.
    std::vector<BackEndToolCall> calls() const;

private:
    TempDir dir_;
    std::string runtime_sha256_;
    std::string script_sha256_;
};

// Points `locate_cli_bundle` at the fake for one scope and clears the back end's process-wide
// state (attempts, pages, endpoint, stop count, quit latch, login probes) before and after.
class UseFakeBackEndTool {
public:
    explicit UseFakeBackEndTool(const FakeBackEndTool& tool);
    ~UseFakeBackEndTool();
    UseFakeBackEndTool(const UseFakeBackEndTool&) = delete;
    UseFakeBackEndTool& operator=(const UseFakeBackEndTool&) = delete;
};

// Whether a process id still names a live process (a zombie counts as ended).
bool process_alive(long pid);

}  // namespace zephlin::testing

namespace zephlin::intelligence {

// Failure kinds by their code text in test messages.
inline void PrintTo(LocalEvalError error, std::ostream* os) { *os << local_eval_error_code(error); }
inline void PrintTo(const LocalEvalFailure& failure, std::ostream* os) {
    *os << local_eval_error_code(failure.kind);
    if (failure.tool_file) *os << " (tool file fault " << static_cast<int>(*failure.tool_file) << ")";
}

}  // namespace zephlin::intelligence
