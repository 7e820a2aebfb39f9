#pragma once
// The start of an installation's service stack: the setup window's `start_stack` command and the
// sequence under it, `start_stack_body`, which the release update also runs.
//
// The sequence holds the start ticket throughout. It refuses a root other than the one whose stack
// this process runs, resolves the model credentials before touching the engine, and prepares and
// brings the stack up under the lifecycle lock, releasing it for the readiness wait so a Stop can
// go ahead at once; a Stop seen at a ticket check, or a generation that moved during the wait,
// ends the start with the cancelled-by-Stop sentence. From compose up on, every end leaves the
// running stack recorded, so Stop takes down what was started. The sequence blocks on engine
// commands, files and HTTP: run it on the blocking pool.
//
// Each engine client run is a process start, dearer the busier the computer: the sequence asks
// each fact once (the wake's answering probe stands for the endpoint check, the images are
// inspected in one run, the project settled once), runs the Compose v2 check and the published
// ports beside the checks before theirs, and reads each where its step stands, so refusals keep
// their order. The readiness wait begins as soon as compose up returns.
//
// What each outcome leaves: success records the running stack, the held root, the new host-access
// handle, the launch record and the last launched root, and runs a connection watch; a failure
// from compose up on leaves only the running stack recorded. Once the stack answers, a record that
// cannot be written (the launch record, the last launched root) no longer fails the start: the
// stack runs, and the start succeeds with a notice that says Zephlin could not remember it.

#include "commands/arguments.h"
#include "commands/problem.h"
#include "platform/app/app.h"
#include "platform/app/call.h"
#include "platform/json/writer.h"
#include "stack/env_file.h"
#include "state/start_ticket.h"

#include <asio.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::commands {
struct Command;
}

namespace zephlin::start {

inline constexpr std::string_view last_update_unfinished_sentence =
    "Zephlin's last update did not finish. Choose Retry to put the previous version back.";
inline constexpr std::string_view other_installation_sentence =
    "Zephlin still has services from another installation to stop. Choose Stop Zephlin before starting in a "
    "different folder.";
inline constexpr std::string_view missing_bot_sentence =
    "This version of Zephlin does not include the Bot you picked. Go back and choose another, or update Zephlin.";
inline constexpr std::string_view engine_start_sentence = "Zephlin could not start the software it runs on. Try again.";
inline constexpr std::string_view read_ports_sentence = "Zephlin could not read its local ports.";
inline constexpr std::string_view allocate_ports_sentence =
    "Zephlin could not find available local ports. Try Start again.";
inline constexpr std::string_view sign_in_folder_sentence = "Zephlin could not prepare its sign-in folder.";
inline constexpr std::string_view runtime_unavailable_sentence = "The local container runtime is unavailable.";
inline constexpr std::string_view remember_installation_sentence =
    "Zephlin could not remember this installation for next time.";
inline constexpr std::string_view running_unremembered_sentence =
    "Zephlin is running, but it could not remember this installation for next time. Free some space or fix "
    "access to the file below, then start Zephlin again to keep it.";
inline constexpr std::string_view settings_written_text = "settings written, credentials stored";
inline constexpr std::string_view ready_text = "Zephlin is ready.";

struct StartRequest {
    std::filesystem::path root;  // trimmed
    std::string api_url;
    std::string gateway_ws_url;
    commands::ChosenModel model;
    std::optional<commands::HarnessChoice> harness;
};

// 43 characters of URL-safe base64 (no padding) from 32 random bytes.
std::string make_host_token();

// Success, with the notice to show when the stack runs but its launch could not be recorded; or
// the failure.
using StartOutcome = std::expected<std::optional<commands::Problem>, commands::Problem>;

// `start_stack`'s answer: null, or the notice of a start that could not remember its installation.
struct StartNotice {
    commands::Problem notice;
};
void write_json(json::JsonWriter& writer, const StartNotice& record);

// `under` is `StartUnder::release_update` only for the start step of a release update, which runs
// under that update's own busy guard.
StartOutcome start_stack_body(app::AppHandle app, StartRequest request, state::StartUnder under = state::StartUnder::command);

// The readiness failure: the failure text and the log section, every secret of `environment` and
// every app-connector setting masked as "<NAME>".
commands::Problem start_failure_report(const std::string& failure, const std::string& section,
                                       const stack::EnvValues& environment, const stack::EnvValues& app_settings);

std::expected<void, commands::Problem> reset_leftover_database(app::AppHandle app, std::string root,
                                                               std::vector<std::string> volumes,
                                                               std::vector<std::string> containers, bool confirmed);

// Who rebuilds the tray and window menus after a start; the window shell sets it at start-up.
void set_menus_refresh(std::function<void(app::App&)> refresh);

asio::awaitable<std::expected<std::optional<StartNotice>, commands::Problem>> start_stack(
    app::AppHandle app, std::string root, std::string api_url, std::string gateway_ws_url, commands::ChosenModel model,
    std::optional<commands::HarnessChoice> harness);

// `start_stack` and `reset_leftover_database`.
std::vector<commands::Command> commands();

}  // namespace zephlin::start
