/*
 * Binds the update functions to command names for the dispatcher, through thin adapters that
 * unpack the app handle and give each function the signature its command needs.
 */
#include "self_update/update_commands.h"

#include "self_update/app_update.h"

namespace zephlin::self_update {
namespace {

commands::UpdateOffer offer(app::AppHandle app) { return current_update_offer(*app); }

std::expected<void, commands::Problem> dismiss(app::AppHandle app, std::string version) {
    return dismiss_update_version(*app, version);
}

// The handle is taken by value, so the coroutine owns it while suspended.
asio::awaitable<std::expected<void, commands::Problem>> install(app::AppHandle app) {
    co_return co_await download_and_install_update(std::move(app));
}

// The return type has no success case, so this command can only answer with a `Problem`.
std::unexpected<commands::Problem> apply(std::string root, std::string version, bool restart_acknowledged) {
    return std::unexpected(apply_shell_update(root, version, restart_acknowledged));
}

}  // namespace

// The argument descriptors stand in the order of each handler's parameters; change both together.
// The names given here are what the caller must send.
std::vector<commands::Command> commands() {
    using commands::Runs;
    namespace arg = commands::arg;
    std::vector<commands::Command> list;
    // The offer reads a small file; the dismissal writes one.
    list.push_back(commands::command("app_update_offer", Runs::task, offer, arg::app()));
    list.push_back(commands::command("dismiss_app_update", Runs::task, dismiss, arg::app(), arg::text("version")));
    // The feed check, the download and the install run on the blocking pool, awaited here.
    list.push_back(commands::command("install_app_update", Runs::task, install, arg::app()));
    list.push_back(commands::command("check_shell_update", Runs::at_once, check_shell_update));
    list.push_back(commands::command("apply_shell_update", Runs::at_once, apply, arg::text("root"), arg::text("version"),
                                     arg::flag("restartAcknowledged")));
    return list;
}

}  // namespace zephlin::self_update
