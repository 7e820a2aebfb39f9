/*
 * Asks git for HEAD's short hash and commit time and joins them into one line. If either call
 * fails, both fields take the fixed values together.
 */
#include "testing/build_line.h"

#include "testing/build_paths.h"
#include "platform/process/process.h"

namespace zephlin::testing {

namespace {

std::optional<std::string> git(std::vector<std::string> arguments) {
    process::Command command;
    command.argv = {"git", "-C", source_dir().string()};
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    // format-local prints in the process's time zone, so without this the text marked UTC could
    // hold local time.
    command.environment.set["TZ"] = "UTC";
    auto output = process::run(command);
    if (!output || !output->status.success()) return std::nullopt;
    auto text = output->out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

ExpectedBuild expected_build() {
    const auto commit = git({"rev-parse", "--short=8", "HEAD"});
    const auto time = git({"show", "-s", "--date=format-local:%Y-%m-%d %H:%M", "--format=%cd", "HEAD"});
    if (!commit || !time || commit->size() < 8) return {"ba75ee2a", "Built 2026-11-07 07:46 UTC from ba75ee2a"};
    // Git prints more than 8 digits when 8 would be ambiguous; the extra ones are cut.
    const auto short_commit = commit->substr(0, 8);
    return {short_commit, "Built " + *time + " UTC from " + short_commit};
}

}  // namespace zephlin::testing
