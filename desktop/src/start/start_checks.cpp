/*
 * Gives a start its gate checks and its one settings save, each answering with a value or a
 * Problem that the caller can return as it is. The save splits the computed settings into plain
 * and managed ones, stores both, then lets the app connectors add to the managed set. The service
 * check turns an inquiry's answer into failed steps for the page and one Problem for the caller.
 * Folder access needs the sandbox image's name before the broker can start.
 */
#include "start/start_checks.h"

#include "host/host_access.h"
#include "installation/release_files.h"
#include "intelligence/app_connectors.h"
#include "intelligence/local_eval_record.h"
#include "platform/text/utf8.h"
#include "providers/model_choice.h"
#include "stack/credential_cache.h"
#include "stack/env_setting.h"
#include "state/progress.h"

#include <atomic>
#include <cstdio>
#include <set>

namespace zephlin::start {
namespace {

// Counts provisioning attempts across the whole process, so two starts do not share a label.
std::atomic<std::uint64_t> app_connector_attempts{0};

void write_apps_line(const commands::Problem& problem) {
    std::fprintf(stderr, "[apps] %s\n", problem.said.c_str());
}

}  // namespace

std::expected<std::string, commands::Problem> check_back_end_key(stack::CredentialCache& cache,
                                                                 const std::filesystem::path& root) {
    auto key = stack::read_env_setting(cache, root, "INTELLIGENCE_API_KEY");
    if (!key) {
        // Copied so the connection can be set before the problem is passed on.
        auto problem = key.error();
        problem.connection = commands::ProblemConnection::intelligence;
        return std::unexpected(problem);
    }
    // Blankness only decides whether a key is there; the returned value keeps its spaces, so "
    // key-1 " comes back as " key-1 ".
    if (text::is_blank(*key)) {
        auto problem = commands::make_problem(std::string(back_end_key_gone_sentence));
        problem.connection = commands::ProblemConnection::intelligence;
        return std::unexpected(problem);
    }
    return std::move(*key);
}

std::expected<std::string, commands::Problem> check_back_end_key(const std::filesystem::path& root) {
    return check_back_end_key(stack::credential_cache(), root);
}

AppConnectorSteps default_app_connector_steps() {
    return {.provision = intelligence::write_app_connector_settings,
            .merge = intelligence::merge_app_settings_into_env};
}

stack::EnvValues start_settings_drops(const stack::EnvValues& plain, const stack::EnvValues& managed) {
    // Names only: the sealed copies are the one place a managed secret is kept.
    stack::EnvValues drops;
    // Managed names are dropped even when plain holds the same name.
    for (const auto& [name, value] : managed) drops.emplace(name, "");
    // An optional setting the start did set stays out of the drops, otherwise the save would be
    // told to write and clear the same name.
    for (auto name : optional_stack_settings)
        if (!plain.contains(std::string(name))) drops.emplace(std::string(name), "");
    return drops;
}

std::expected<StartSettings, commands::Problem> save_start_settings(stack::CredentialCache& cache,
                                                                    const std::filesystem::path& root,
                                                                    const stack::ComposeEnvironment& settings,
                                                                    const stack::ModelCredentials& credentials,
                                                                    std::string_view oauth_provider,
                                                                    const AppConnectorSteps& app_connectors) {
    // From here on secrets are only in managed; plain is what may be written readably.
    auto [plain, managed] = stack::split_managed_secrets(settings);
    const auto drops = start_settings_drops(plain, managed);
    // Must come first: a failed save returns before the back end's tool is run.
    if (auto saved = providers::save_model_choice(cache, root, plain, managed, drops,
                                                  providers::model_sign_in_of(credentials, oauth_provider));
        !saved)
        return std::unexpected(saved.error());

    // Without a local back-end record there is nothing to provision, but the merge below still
    // runs.
    if (intelligence::read_local_eval_record(root)) {
        // The number is taken before the attempt, so a failed attempt uses it up and the next
        // start gets a new label.
        const auto attempt = app_connector_attempts.fetch_add(1);
        if (auto provisioned = app_connectors.provision(root, "apps-start-" + std::to_string(attempt)); !provisioned)
            write_apps_line(provisioned.error());
    }
    stack::EnvValues app_settings;
    // A failed merge leaves app_settings empty and the managed secrets as they were saved.
    if (auto merged = app_connectors.merge(root); !merged) {
        write_apps_line(merged.error());
    } else {
        // The app-connector value wins over a managed one of the same name. Values are copied here
        // because the map itself is moved into app_settings next.
        for (auto& [name, value] : *merged) managed.insert_or_assign(name, value);
        app_settings = std::move(*merged);
    }
    return StartSettings{
        .plain = std::move(plain), .protected_values = std::move(managed), .app_settings = std::move(app_settings)};
}

std::expected<void, commands::Problem> report_started_services(
    const std::expected<std::vector<stack::UnusableService>, commands::Problem>& unusable, app::App& app) {
    // The inquiry failed, so no service is known to have stopped; its own sentence becomes the
    // step.
    if (!unusable) {
        state::emit_step_done(app, "services", false, unusable.error().said);
        return std::unexpected(unusable.error());
    }
    // Returning here also means joined is not empty when the split below starts.
    if (unusable->empty()) return {};
    std::string joined;
    for (const auto& service : *unusable) {
        if (!joined.empty()) joined += '\n';
        joined += service.service + " stopped: " + service.reason;
    }
    // A reason is one log line, but split again so no step's detail ever spans lines.
    std::size_t at = 0;
    // Each pass takes one line and moves past its newline. For "a\nb" the lines start at 0 and 2,
    // and at then becomes 4, past the size of 3, which ends the loop.
    while (at <= joined.size()) {
        auto end = joined.find('\n', at);
        if (end == std::string::npos) end = joined.size();
        std::string_view line(joined.data() + at, end - at);
        // Trims the carriage return a log line may end with, in the step only; the detail below
        // keeps it.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        state::emit_step_done(app, "services", false, line);
        at = end + 1;
    }
    return std::unexpected(commands::make_problem_with_detail(std::string(services_stopped_sentence), joined));
}

std::expected<void, commands::Problem> check_started_services(const engine::ContainerRuntime& runtime,
                                                              const std::filesystem::path& root,
                                                              const std::vector<std::string>& services, app::App& app) {
    // Limits the inquiry to the services this start brought up.
    const std::set<std::string> only(services.begin(), services.end());
    return report_started_services(stack::unusable_services(runtime, root, only), app);
}

std::expected<std::shared_ptr<host::HostAccess>, commands::Problem> start_local_folder_access(
    app::App& app, const std::filesystem::path& root, std::uint16_t server_port,
    const engine::ContainerRuntime& runtime, const std::string& host_token) {
    // Looked up before the broker starts, so a root without a usable image fails with nothing to
    // undo.
    auto image = installation::image_for_service(root, "agent-computer");
    if (!image) return std::unexpected(commands::make_problem(image.error()));
    host::HostAccessSettings settings{
        .runtime = runtime,
        .base_url = "http://127.0.0.1:" + std::to_string(server_port),
        .host_token = host_token,
        .sandbox_image = std::move(*image),
        .folders = {root},
    };
    auto started = host::start_host_access(app, settings);
    if (!started)
        return std::unexpected(commands::make_problem_with_detail(std::string(folder_access_sentence), started.error()));
    return std::move(*started);
}

}  // namespace zephlin::start
