#pragma once
// Test support for the host-access tests: a scripted approver, a fake engine on PATH, and the
// records the tests build.

#include "host/approvals.h"
#include "host/host_access.h"
#include "platform/app/fake/fake_app.h"
#include "testing/temp_home.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zephlin::host::test {

// Answers from a script; `hold` makes folder questions wait until `release`.
class ScriptedApprover : public HostApprover {
public:
    std::expected<std::filesystem::path, HostFailure> ask_folder_access(const FolderAccessRequest& request) override {
        std::unique_lock lock(mutex_);
        folder_requests.push_back(request);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
        if (folders.empty()) return std::unexpected(HostFailure{HostFailureKind::Refused, "No folder was approved."});
        auto next = folders.front();
        folders.pop_front();
        return next;
    }
    std::expected<void, HostFailure> ask_file_change(const FileChangeRequest& request) override {
        std::lock_guard lock(mutex_);
        file_requests.push_back(request);
        if (!allow) return std::unexpected(HostFailure{HostFailureKind::Refused, "The local owner denied this operation."});
        return {};
    }
    std::expected<void, HostFailure> ask_command_approval(const CommandApprovalRequest& request) override {
        std::lock_guard lock(mutex_);
        command_requests.push_back(request);
        if (!allow) return std::unexpected(HostFailure{HostFailureKind::Refused, "The local owner denied this operation."});
        return {};
    }

    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    bool wait_for_folder_requests(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return folder_requests.size() >= count; });
    }

    std::deque<std::filesystem::path> folders;
    bool allow = true;
    std::vector<FolderAccessRequest> folder_requests;
    std::vector<FileChangeRequest> file_requests;
    std::vector<CommandApprovalRequest> command_requests;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
};

// A `podman` first on PATH that logs its arguments, one call a line, lists the names written in
// `listed` for `ps`, and fails `rm` with "Error: container is busy" once `fail_removals` was called.
// Its `start` plays the container's first step against the bind source `create` was given, as that
// path leads at the start (after the script given to `at_start`, if any): the check file named on
// the command's first line must hold the token written there, or it fails as the step does, and
// `inspect` reports that exit code.
class FakeEngine {
public:
    FakeEngine() : path_("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin") {
        std::string script = R"sh(#!/bin/sh
echo "$*" >> {{calls.log}}
case "$1" in
ps) cat {{listed}} 2>/dev/null ;;
rm) if [ -e {{rm-fails}} ]; then echo 'Error: container is busy' >&2; exit 1; fi ;;
create)
    for a in "$@"; do
        case "$a" in type=bind,src=*) s=${a#type=bind,src=}; printf '%s\n' "${s%%,dst=*}" > {{created-source}} ;; esac
        last=$a
    done
    printf '%s\n' "$last" | head -n 1 > {{check-line}} ;;
start)
    [ -e {{start-hook}} ] && sh {{start-hook}}
    [ -e {{check-line}} ] || exit 0
    name=$(sed -n "s|.*/approved/\([^']*\)'.*|\1|p" {{check-line}})
    token=$(sed -n "s|.*\" = '\([0-9a-f]*\)'.*|\1|p" {{check-line}})
    if [ -n "$token" ] && [ "$(cat "$(cat {{created-source}})/$name" 2>/dev/null)" = "$token" ]; then
        echo 0 > {{exit-code}}
    else
        echo 86 > {{exit-code}}
        echo 'zephlin: /approved is not the granted folder' >&2
        exit 86
    fi ;;
inspect) cat {{exit-code}} 2>/dev/null || echo 0 ;;
esac
exit 0
)sh";
        for (auto at = script.find("{{"); at != std::string::npos; at = script.find("{{", at)) {
            const auto end = script.find("}}", at);
            const auto quoted = "'" + (dir_.path() / script.substr(at + 2, end - at - 2)).string() + "'";
            script.replace(at, end + 2 - at, quoted);
            at += quoted.size();
        }
        dir_.write("bin/podman", script);
        std::filesystem::permissions(dir_.path() / "bin/podman", std::filesystem::perms::owner_all);
    }
    std::filesystem::path log() const { return dir_.path() / "calls.log"; }
    std::string calls() const { return testing::read_file(log()); }
    void list(const std::string& names) const { dir_.write("listed", names); }
    void fail_removals() const { dir_.write("rm-fails", ""); }
    // A shell script run at every `start`, before the check.
    void at_start(const std::string& script) const { dir_.write("start-hook", script); }

private:
    testing::TempDir dir_;
    testing::ScopedEnv path_;
};

// A running fake application with its window `main`.
inline std::shared_ptr<app::fake::FakeApp> make_test_app() {
    app::AppConfig config;
    config.info = {"ai.example.test", "Test", "1.0.0"};
    app::WindowSettings main;
    main.label = "main";
    main.url = "zephlin://localhost/";
    config.windows = {main};
    auto app = app::fake::FakeApp::create(config);
    (void)app->run(nullptr, nullptr);
    return app;
}

inline HostAccessConfig test_config(const std::string& base_url) {
    HostAccessConfig config;
    config.runtime = {.engine = engine::Engine::podman};
    config.base_url = base_url;
    config.host_token = "token-1";
    config.sandbox_image = "localhost/sandbox:test";
    config.poll_interval = std::chrono::milliseconds(50);
    return config;
}

inline DesktopOperation operation(std::string id, OperationKind kind, std::string bot = "bot-1",
                                  std::string actor = "actor-1") {
    DesktopOperation op;
    op.operation_id = std::move(id);
    op.kind = kind;
    op.bot_id = std::move(bot);
    op.actor_id = std::move(actor);
    return op;
}

// The result posts as JSON, in order.
template <class Server>
std::vector<nlohmann::json> posted(const Server& server) {
    std::vector<nlohmann::json> out;
    for (const auto& body : server.results()) out.push_back(nlohmann::json::parse(body));
    return out;
}

}  // namespace zephlin::host::test
