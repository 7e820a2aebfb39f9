#pragma once
// The checks and saves a start makes at fixed points of its sequence: the back end's key before
// anything is written, the settings once computed, the services right after compose brought them
// up, and local folder access once the server answers.
//
// `save_start_settings` seals the managed secrets and keeps them out of `.env`: `.env` gets the
// plain settings, loses every managed name, and loses the nine optional settings the start does
// not set. Only a failure to save the model choice fails it; the back end's app connectors are best
// effort ("[apps] " lines on standard error).
//
// All of them block (files, engine commands, the back end's tool); the start calls them from its task.

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "platform/app/app.h"
#include "stack/compose_environment.h"
#include "stack/env_file.h"
#include "stack/lifecycle.h"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephlin::host {
class HostAccess;
}
namespace zephlin::stack {
class CredentialCache;
}

namespace zephlin::start {

inline constexpr std::string_view back_end_key_gone_sentence =
    "Zephlin's connection to its back end on this computer is no longer available. Set up the back end again.";
inline constexpr std::string_view services_stopped_sentence = "Part of Zephlin stopped during startup.";
inline constexpr std::string_view folder_access_sentence = "Local folder access could not start.";

// Cleared in `.env` when the start's settings do not hold them.
inline constexpr std::array<std::string_view, 9> optional_stack_settings = {
    "BOT_PROVIDER",       "BOT_MODEL",           "AGENT_BOT_MODEL",
    "BROWSER_PORT",       "ZEPHLIN_BROWSER_URL", "ZEPHLIN_BROWSER_CONTAINER_URL",
    "ZEPHLIN_BROWSER_ABSENT", "ZEPHLIN_HOST_GATEWAY", "ZEPHLIN_ORGANIZATION_AUTH_URL",
};

// The stored key, untrimmed. Every failure carries `connection` `intelligence`.
std::expected<std::string, commands::Problem> check_back_end_key(stack::CredentialCache& cache,
                                                                 const std::filesystem::path& root);
std::expected<std::string, commands::Problem> check_back_end_key(const std::filesystem::path& root);

struct StartSettings {
    stack::EnvValues plain;
    stack::EnvValues protected_values;  // the managed secrets with the app-connector settings added
    stack::EnvValues app_settings;      // the app-connector settings alone
};

// The back end's two app-connector steps, replaceable in tests.
struct AppConnectorSteps {
    std::function<std::expected<void, commands::Problem>(const std::filesystem::path&, std::string_view label)> provision;
    std::function<std::expected<stack::EnvValues, commands::Problem>(const std::filesystem::path&)> merge;
};
AppConnectorSteps default_app_connector_steps();

// `oauth_provider` is the chosen provider, which a Google or xAI sign-in's credentials do not carry.
std::expected<StartSettings, commands::Problem> save_start_settings(
    stack::CredentialCache& cache, const std::filesystem::path& root, const stack::ComposeEnvironment& settings,
    const stack::ModelCredentials& credentials, std::string_view oauth_provider,
    const AppConnectorSteps& app_connectors = default_app_connector_steps());

// The `.env` updates of a save: every managed name (never its value) and the optional settings the
// plain ones lack, each with an empty value; only the names count.
stack::EnvValues start_settings_drops(const stack::EnvValues& plain, const stack::EnvValues& managed);

// Fails when one of `services` already exited (`migrate` never counts), reporting one failed
// `services` step per stopped service, or the inquiry's failure as one step.
std::expected<void, commands::Problem> check_started_services(const engine::ContainerRuntime& runtime,
                                                              const std::filesystem::path& root,
                                                              const std::vector<std::string>& services, app::App& app);
// Its second half, given the inquiry's answer.
std::expected<void, commands::Problem> report_started_services(
    const std::expected<std::vector<stack::UnusableService>, commands::Problem>& unusable, app::App& app);

// The broker for the running stack at `root`, sandboxed in its `agent-computer` image.
std::expected<std::shared_ptr<host::HostAccess>, commands::Problem> start_local_folder_access(
    app::App& app, const std::filesystem::path& root, std::uint16_t server_port,
    const engine::ContainerRuntime& runtime, const std::string& host_token);

}  // namespace zephlin::start
