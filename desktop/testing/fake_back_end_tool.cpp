/*
 * Builds a private program folder from a copied python3 and the fake script, then talks to that
 * script through files: a JSON scenario goes in, a log of runs comes out. Digests taken right
 * after copying become the expected values in the bundle source, so a later change to either file
 * fails the test at lookup. Installing that source is a separate scoped step, which resets
 * process-wide state on entry and exit.
 */
#include "testing/fake_back_end_tool.h"

#include "intelligence/tool_verbs.h"
#include "platform/crypto/crypto.h"
#include "testing/build_paths.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zephlin::testing {
namespace {

std::filesystem::path fakes_folder() { return fakes_dir(); }

std::string digest_of(const std::filesystem::path& path) {
    // A file that can't be hashed marks the test as failed but doesn't stop it; the caller goes on
    // with an empty digest.
    auto digest = crypto::sha256_file_hex(path);
    EXPECT_TRUE(digest.has_value()) << path;
    return digest.value_or(std::string());
}

void reset_back_end_state() {
    intelligence::reset_local_eval_state_for_testing();
    intelligence::forget_login_probes_for_testing();
    intelligence::set_cli_bundle_source_for_testing(std::nullopt);
}

}  // namespace

FakeBackEndTool::FakeBackEndTool() {
    namespace fs = std::filesystem;
    // copy_file creates no parent folders, so these must exist before the copies below.
    fs::create_directories(runtime_path().parent_path());
    fs::create_directories(script_path().parent_path());
    fs::create_directories(scenario_folder());
    fs::create_directories(scratch());
    // A copy, not a link: the runner refuses links.
    fs::copy_file(fs::canonical("/usr/bin/python3"), runtime_path());
    fs::copy_file(fakes_folder() / "back-end-tool", script_path());
    // The temporary stream closes at the end of this statement, so the path is written out before
    // a run can look for it.
    std::ofstream(script_path().parent_path() / "fake-dir") << scenario_folder().string();
    runtime_sha256_ = digest_of(runtime_path());
    script_sha256_ = digest_of(script_path());
}

intelligence::CliBundleSource FakeBackEndTool::source() const {
    return intelligence::CliBundleSource{program_folder(), runtime_sha256_, script_sha256_};
}

intelligence::CliBundle FakeBackEndTool::bundle() const {
    auto located = intelligence::locate_cli_bundle_in(source());
    EXPECT_TRUE(located.has_value()) << "the fake's files changed since it was made";
    // The failed check above doesn't return, so this fallback spares the caller an empty optional.
    return located.value_or(intelligence::CliBundle{runtime_path(), script_path(), runtime_sha256_});
}

void FakeBackEndTool::scenario(const nlohmann::json& script) const {
    // Opening truncates the file, so each call replaces the whole earlier scenario.
    std::ofstream(scenario_folder() / "back-end-tool.json") << script.dump();
}

void FakeBackEndTool::answer(const std::string& out, int exit_code) const {
    scenario({{"default", {{"stdout", out}, {"exit", exit_code}}}});
}

std::vector<BackEndToolCall> FakeBackEndTool::calls() const {
    std::vector<BackEndToolCall> out;
    // Before the first run there may be no log; the stream then fails to open and the result is
    // empty.
    std::ifstream in(scenario_folder() / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
        const auto value = nlohmann::json::parse(line);
        BackEndToolCall call;
        call.argv = value["argv"].get<std::vector<std::string>>();
        call.cwd = value["cwd"].get<std::string>();
        call.pid = value["pid"].get<long>();
        call.env = value["env"].get<std::map<std::string, std::string>>();
        out.push_back(std::move(call));
    }
    return out;
}

UseFakeBackEndTool::UseFakeBackEndTool(const FakeBackEndTool& tool) {
    // The reset also clears the bundle source, so it has to come before the new one is set.
    reset_back_end_state();
    intelligence::set_cli_bundle_source_for_testing(tool.source());
}

UseFakeBackEndTool::~UseFakeBackEndTool() { reset_back_end_state(); }

bool process_alive(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) return false;
    // "pid (name) S ...": the state follows the last parenthesis.
    const auto close = text.rfind(')');
    // For "7 (node) Z 1" the parenthesis is at index 7 and the state at 9, so the result is false.
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

}  // namespace zephlin::testing
