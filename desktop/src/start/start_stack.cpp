/*
 * Brings an installation's stack up from a page's request and reports each stage as steps. The
 * command refuses early, then runs a blocking sequence under a start ticket: wake the engine,
 * check, clean up the last run, allocate ports, save settings, start the containers, wait for the
 * server, open folder access. The lifecycle lock is held from the checks through bring-up,
 * released for the readiness wait and taken again to finish. A Stop moves the Shell's start
 * generation, which the sequence compares with its ticket after slow work. An outcome is a
 * failure, a clean success, or a success with a notice.
 */
#include "start/start_stack.h"

#include "commands/dispatcher.h"
#include "engine/command.h"
#include "engine/detection.h"
#include "engine/endpoint.h"
#include "engine/machine.h"
#include "engine/prepare.h"
#include "engine/remembered_endpoint.h"
#include "engine/saved_engine.h"
#include "host/host_access.h"
#include "installation/harness.h"
#include "installation/previous_version.h"
#include "installation/records.h"
#include "installation/release_files.h"
#include "installation/stack_probe.h"
#include "platform/crypto/crypto.h"
#include "platform/json/writer.h"
#include "platform/runtime/runtime.h"
#include "providers/model_credentials.h"
#include "recorder/recorder_install.h"
#include "stack/carry_over.h"
#include "stack/compose.h"
#include "stack/compose_environment.h"
#include "stack/credential_cache.h"
#include "stack/lifecycle.h"
#include "stack/ports.h"
#include "stack/probes.h"
#include "stack/project.h"
#include "stack/secrets.h"
#include "start/connection_watch.h"
#include "start/leftover_data.h"
#include "start/local_work.h"
#include "start/start_checks.h"
#include "state/progress.h"
#include "state/root.h"
#include "state/shell.h"
#include "state/start_ticket.h"
#include "telemetry/telemetry.h"

#include <fmt/core.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace zephlin::start {
namespace {

using commands::make_problem;
using commands::make_problem_with_detail;
using commands::Problem;
using Outcome = StartOutcome;

// Both overloads end the sequence with a failed outcome, from a bare sentence or from a problem
// that already has its detail.
Outcome fail(std::string_view sentence) { return std::unexpected(make_problem(std::string(sentence))); }
Outcome fail(Problem problem) { return std::unexpected(std::move(problem)); }

// Guards menus_refresh, which is set from one place and called at the end of each start that
// reached the blocking pool.
std::mutex menus_mutex;
std::function<void(app::App&)> menus_refresh;

// Read back from `.env` and put over the computed values, so a start does not change them once
// they are there.
constexpr std::array<std::string_view, 5> kept_compose_settings = {
    "TENANT_PACKAGE_DIR", "COMPUTER_NAMESPACE", "COMPOSE_PROJECT_NAME", "COMPOSE_PROFILES", "COMPOSE_FILE"};
// Plain settings also passed to compose through its process environment, when the save produced
// them.
constexpr std::array<std::string_view, 4> copied_plain_settings = {"PICKED_HARNESS_PORT", "ZEPHLIN_TOOL_URL",
                                                                  "COMPUTER_NETWORK", "ZEPHLIN_SERVER_USER"};

// A plan runs its own harness, whatever the page chose.
std::optional<commands::HarnessChoice> harness_to_run(const stack::ModelCredentials& credentials,
                                                      const std::optional<commands::HarnessChoice>& requested) {
    // For example, a page that chose another harness with a Claude plan still gets
    // "claude-agent-sdk". Other credentials keep the page's choice, which may be none.
    if (std::holds_alternative<stack::ClaudePlan>(credentials)) return commands::HarnessChoice{"claude-agent-sdk", {}};
    if (std::holds_alternative<stack::ChatGptPlan>(credentials)) return commands::HarnessChoice{"langgraph", {}};
    return requested;
}

// The provider a Google or xAI sign-in came from, which its credentials do not carry.
std::string_view oauth_provider_of(const commands::ChosenModel& model) {
    // Empty for any other kind of login, where the credentials say enough.
    return model.login == "oauth" ? std::string_view(model.provider) : std::string_view();
}

// Ends the last run's local work before this one starts; the number of host processes stopped.
std::expected<std::size_t, Problem> clean_up_before_start(app::App& app, const state::StartTicket& ticket,
                                                          const std::filesystem::path& root) {
    auto& shell = *ticket.shell;
    // A Stop may have come since the ticket was last checked; this keeps a cancelled start from
    // ending local work.
    if (shell.start_generation.load() != ticket.generation) return std::unexpected(make_problem(std::string(state::cancelled_by_stop_sentence)));
    // Ends a connection watch an earlier start left running.
    shell.stop_counter.fetch_add(1);
    auto stopped = stop_local_work(shell, root);
    if (!stopped) {
        // The page gets the described problem as a failed cleanup step, and the caller gets the
        // problem itself.
        state::emit_step_done_owned(app, "cleanup", false, commands::describe_problem(stopped.error()));
        return std::unexpected(stopped.error());
    }
    return *stopped;
}

// The services row while compose up runs; once compose and the engine have been silent a while
// it says for how long, well before the silence limit ends the wait.
std::string services_running_detail(std::chrono::seconds silent) {
    // Zero is the ordinary case and names no time; 45 gives "the engine has not answered for 45
    // s".
    if (silent.count() == 0) return "starting installed containers";
    return fmt::format("starting installed containers: the engine has not answered for {} s", silent.count());
}

void write_json_line(const std::function<void(json::JsonWriter&)>& fields) {
    // Built in full before printing, so each record goes out in one call as one line.
    std::string line;
    json::JsonWriter writer(line);
    writer.begin_object();
    fields(writer);
    writer.end_object();
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Runs after the containers are up and returns nothing: a failure shows as a failed step and a log
// line, and the start goes on.
void carry_computers_over(app::App& app, const engine::ContainerRuntime& runtime, const std::filesystem::path& root) {
    auto image = installation::image_for_service(root, "agent-computer");
    // A missing image is folded into the same error type, so one branch below reports both
    // failures.
    auto carried = image ? stack::carry_over_bot_computers(runtime, root, *image)
                         : std::expected<std::vector<stack::CarryOverOutcome>, std::string>(std::unexpected(image.error()));
    if (!carried) {
        write_json_line([&](json::JsonWriter& w) {
            w.field("error", carried.error());
            w.field("type", "computer-carry-over-failed");
        });
        state::emit_step_done(app, "carry-over", false,
                              "Your Bots' files and sign-ins from before are not in place yet. Zephlin tries again "
                              "the next time it starts.");
        return;
    }
    for (const auto& computer : *carried) {
        write_json_line([&](json::JsonWriter& w) {
            w.field("note", "The old volumes are left in place.");
            w.field("person", computer.person);
            w.field_or_null("profiles", computer.profiles);
            w.field("type", "computer-carried-over");
            w.field_or_null("workspace", computer.workspace);
        });
    }
}

}  // namespace

// The app-connector settings are masked with the managed secrets and the host token: they are
// keys too, though no managed name holds them.
Problem start_failure_report(const std::string& failure, const std::string& section,
                             const stack::EnvValues& environment, const stack::EnvValues& app_settings) {
    // The app-connector values are replaced here by name; the environment goes along with the text
    // to start_failure_problem for its own masking.
    stack::EnvValues masked = environment;
    // Joined so one pass masks both parts; they are split again at the end.
    std::string text = failure + "\n" + section;
    std::vector<std::pair<std::string, std::string>> extra(app_settings.begin(), app_settings.end());
    // Longest value first. With values "abc" and "abcdef", replacing "abc" first would turn the
    // longer one into a marker followed by a readable "def".
    std::stable_sort(extra.begin(), extra.end(),
                     [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    for (const auto& [name, value] : extra) {
        // An empty string is found at every position, so the replacement loop would not end.
        if (value.empty()) continue;
        // The search resumes after the marker, which is the name plus two brackets: for APP_ID
        // that is 8 characters. A value that also occurs inside its own name is therefore not
        // replaced again.
        for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + name.size() + 2))
            text.replace(at, value.size(), "<" + name + ">");
    }
    // The first line becomes the sentence and all the rest the detail. A failure of "a\nb" gives
    // "a", with "b" opening the detail ahead of the section.
    auto cut = text.find('\n');
    return stack::start_failure_problem(make_problem_with_detail(text.substr(0, cut), text.substr(cut + 1)), masked);
}

namespace {

// The launch record in the root, then the last launched root in the per-user folder.
std::expected<void, Problem> remember_launch(app::App& app, const std::filesystem::path& root,
                                             const std::optional<commands::HarnessChoice>& harness) {
    // The root's record comes first; if it cannot be written, the per-user folder is not touched
    // and keeps naming the root launched before.
    if (auto launched = installation::save_launched_record(root, harness); !launched) return launched;
    auto folder = app.app_data_dir();
    if (!folder) return std::unexpected(make_problem_with_detail(std::string(remember_installation_sentence), folder.error()));
    return installation::save_last_launched_root(*folder, root);
}

// Runs start to finish on one blocking thread. Each early return releases the lock through its
// owner and leaves the starting flag to the ticket.
Outcome run_sequence(app::AppHandle app_handle, const state::StartTicket& ticket, StartRequest request) {
    app::App& app = *app_handle;
    auto& shell = *ticket.shell;
    const auto& root = request.root;

    // Detached, so the start neither waits for it nor hears how it ended.
    std::thread(recorder::recorder_install_thread).detach();

    {
        // A short hold for the Shell's shared state only. It ends with this block, so resolving
        // credentials and waking the engine do not keep others from the lock.
        auto lifecycle = state::lock_start_ticket(ticket);
        if (!lifecycle) return fail(lifecycle.error());
        // One running installation at a time: the same root may start again, another root is
        // refused before anything is remembered for it.
        if (auto running = shell.running_stack.get(); running && !state::is_same_path(running->root, root))
            return fail(other_installation_sentence);
        state::remember_selected_root(shell, root);
        // An offer from an earlier attempt no longer applies; the check for previous data below
        // makes a new one if needed.
        shell.pending_leftover_reset.set(std::nullopt);
    }

    const auto oauth_provider = std::string(oauth_provider_of(request.model));
    auto credentials = providers::resolve_model_credentials(root, request.model);
    if (!credentials) return fail(credentials.error());

    const auto launch_harness = request.harness;
    // Two harnesses are kept apart from here: the requested one is verified and remembered, while
    // this one, which a plan can replace, is resolved and run.
    const auto run_harness = harness_to_run(*credentials, request.harness);
    auto resolved_harness = installation::resolve_harness(run_harness, root);
    if (!resolved_harness) return fail(make_problem_with_detail(std::string(missing_bot_sentence), resolved_harness.error()));
    // The lookup can succeed with no harness at all, so the inner optional is tested before the
    // variant is.
    const bool catalog_harness = *resolved_harness && std::holds_alternative<stack::CatalogImage>(**resolved_harness);

    const auto saved_engine = engine::read_saved_engine(root);
    // The wake's own probe, when it found the engine answering: the endpoint check asks no more.
    std::optional<commands::EngineStatus> woken_status;
    // Only when the Shell holds no running stack. Otherwise its recorded runtime is asked further
    // down and no engine needs waking.
    if (!shell.running_stack.get()) {
        auto woken = engine::start_saved_engine(saved_engine, app);
        if (!woken) return fail(woken.error());
        woken_status = std::move(*woken);
        // Waking an engine can take long enough for a Stop to arrive, so the ticket is checked
        // again before going on.
        if (auto live = state::check_start_ticket(ticket); !live) return fail(live.error());
    }

    // One token for the whole start: the containers, the folder access and the connection watch
    // must all be given the same one.
    const std::string host_token = make_host_token();

    // Preparation, under the lifecycle lock until the bring-up has run.
    auto lifecycle = state::lock_start_ticket(ticket);
    // Taking the lock fails when the ticket no longer stands, which ends the start as cancelled.
    if (!lifecycle) return fail(lifecycle.error());

    if (auto deployment = stack::check_deployment_root(root); !deployment) {
        state::emit_step_done(app, "deployment", false, deployment.error());
        return fail(deployment.error());
    }

    std::optional<engine::ContainerRuntime> recorded_runtime;
    if (auto running = shell.running_stack.get()) recorded_runtime = running->runtime;
    // In order of preference: the engine the stack already runs on, the answer the wake just got,
    // and only then a fresh probe. Asking the recorded engine first keeps a restart from moving to
    // another one.
    const auto probe = recorded_runtime ? engine::check_engine_answers(*recorded_runtime)
                       : woken_status   ? *woken_status
                                        : engine::probe_engines(saved_engine);
    // An engine that responds without giving an address is of no use here, as the runtime is
    // resolved from that address.
    if (!probe.responding || !probe.address) return fail(probe.detail);
    auto resolved = engine::resolve_engine_endpoint(*probe.address);
    if (!resolved) return fail(resolved.error());
    // A plain constant copy, which the tasks below capture by value so they do not depend on this
    // frame's variables.
    const engine::ContainerRuntime runtime = *resolved;

    // Engine facts that no step before theirs changes run beside the checks; each is read where its
    // step stands, so the first failing check still answers first. A future left unread waits for
    // its run when the sequence ends.
    auto compose_v2 = std::async(std::launch::async, [runtime] { return engine::has_compose_v2(runtime); });
    // Resolved before the clean-up and reused for the network name when the environment is
    // composed.
    auto project = stack::resolve_compose_project(runtime, root);
    if (!project) return fail(project.error());
    // Compose lists the project's containers only: the clean-up of the last run, which ends host
    // work, leaves what they publish as it was.
    auto published_now = std::async(std::launch::async, [runtime, root] { return stack::published_ports(runtime, root); });
    engine::remember_container_endpoint(runtime);
    if (auto alias = engine::ensure_podman_host_alias(runtime); !alias) return fail(alias.error());
    // Checks against the harness the page asked for, not the one a plan substitutes.
    if (auto verified = installation::verify_prepared_installation(
            root, installation::ExpectedHarness::of(launch_harness), runtime);
        !verified)
        return fail(verified.error());
    // Records the engine only when the root had no record, so an existing choice is not
    // overwritten. The result is dropped on purpose: a start does not fail over it.
    if (!saved_engine) (void)engine::save_engine_record(root, runtime.engine);
    // The answer is waited for here, after the checks above, so their failures are reported ahead
    // of a missing Compose.
    if (!compose_v2.get()) {
        const auto hint = engine::compose_v2_hint(engine::engine_name(runtime.engine));
        state::emit_step_done(app, "engine", false, hint);
        return fail(hint);
    }
    auto back_end_key = check_back_end_key(root);
    if (!back_end_key) return fail(back_end_key.error());

    // Read once and used twice: to compare with data already on the engine, and to compose the new
    // environment.
    auto secrets = stack::read_settings(root, root / ".env", stack::GENERATED_SECRET_KEYS);
    if (!secrets) return fail(secrets.error());

    // A refusal may come with volumes that can be reset. The Shell keeps that offer together with
    // the runtime and root it was made for, so a later reset has them at hand; a refusal without
    // volumes clears it.
    if (auto previous = check_previous_data(root, *secrets, runtime); !previous) {
        const auto& offer = previous.error().leftover;
        if (offer && !offer->volumes.empty())
            shell.pending_leftover_reset.set(LeftoverOffer{runtime, root, offer->volumes, offer->containers});
        else
            shell.pending_leftover_reset.set(std::nullopt);
        return fail(previous.error());
    }

    auto read_ports = stack::read_ports(root);
    if (!read_ports) return fail(make_problem_with_detail(std::string(read_ports_sentence), read_ports.error().message));

    // Comes after the checks, so a start they refuse leaves the last run's local work going.
    auto stopped = clean_up_before_start(app, ticket, root);
    if (!stopped) return fail(stopped.error());
    // Processes that were just stopped may hold their ports a moment longer. With none stopped
    // there is nothing to wait for; otherwise the wait is at most five seconds and the allocation
    // follows either way.
    if (*stopped > 0) {
        const std::array<std::uint16_t, 2> ports = {read_ports->server, read_ports->app};
        stack::wait_ports_free(ports, std::chrono::seconds(5));
    }

    // Collected before the allocation, which needs to know the ports this project's own containers
    // already publish.
    const auto published = published_now.get();
    std::optional<std::uint16_t> harness_port;
    // Only a catalog image brings a port of its own; in every other case the allocation is told of
    // none.
    if (catalog_harness) harness_port = std::get<stack::CatalogImage>(**resolved_harness).port;
    auto ports = stack::allocate_ports(*read_ports, published, harness_port);
    if (!ports) return fail(make_problem_with_detail(std::string(allocate_ports_sentence), ports.error().message));

    auto image_environment = installation::read_image_environment(root);
    if (!image_environment) return fail(image_environment.error());

    auto environment = stack::compose_environment(
        stack::BackEndConnection{request.api_url, request.gateway_ws_url, *back_end_key}, *credentials, probe, *ports,
        *image_environment, *resolved_harness, *secrets);

    // Must follow the composition: values found in `.env` replace computed ones. If it holds
    // COMPOSE_PROFILES, that value is the one saved again.
    auto kept = stack::read_env_file(root / ".env", kept_compose_settings);
    if (!kept) {
        // No file yet is normal for a new root. Any other read error ends the start, because going
        // on would overwrite settings that could not be read.
        if (kept.error().kind != stack::IoErrorKind::not_found) return fail(kept.error().message);
    } else {
        for (const auto& [key, value] : *kept) environment.insert_or_assign(key, value);
    }

    // Settled above, and nothing since writes the project record.
    environment.insert_or_assign("COMPUTER_NETWORK", *project + "_default");

    // From here on use the saved settings rather than environment, which still has secrets and
    // plain values mixed.
    auto saved = save_start_settings(stack::credential_cache(), root, environment, *credentials, oauth_provider);
    if (!saved) return fail(saved.error());
    state::emit_step_done(app, "env", true, settings_written_text);

    // Managed secrets are not in `.env`, so compose has to receive them this way. Later entries
    // replace earlier ones, which makes the order of these steps matter.
    stack::EnvValues process_environment = saved->protected_values;
    for (auto& [key, value] : stack::port_env_entries(*ports)) process_environment.insert_or_assign(key, value);
    // A name the save did not produce is left out rather than passed on empty.
    for (auto name : copied_plain_settings)
        if (auto found = saved->plain.find(std::string(name)); found != saved->plain.end())
            process_environment.insert_or_assign(found->first, found->second);
    for (auto& [key, value] : telemetry::telemetry_stack_environment()) process_environment.insert_or_assign(key, value);
    // Set last, so none of the settings above can replace the token that folder access will use.
    process_environment.insert_or_assign("ZEPHLIN_DESKTOP_HOST_TOKEN", host_token);

    {
        std::error_code error;
        const auto sign_in_folder = root / ".zephlin";
        // A folder that already exists is no error, so a repeated start passes.
        std::filesystem::create_directories(sign_in_folder, error);
        if (error)
            return fail(make_problem_with_detail(std::string(sign_in_folder_sentence),
                                                 sign_in_folder.string() + ": " + error.message()));
    }

    // Bring-up.
    state::emit_step_running_owned(app, "services", services_running_detail(std::chrono::seconds(0)));
    // The last check before containers are touched; a start cancelled by now has saved its
    // settings but started nothing.
    if (auto live = state::check_start_ticket(ticket); !live) return fail(live.error());
    // Set before compose runs and left in place if it fails. A retry then finds the runtime here,
    // skips the wake and asks the same engine again.
    shell.running_stack.set(state::HeldStack{root, runtime});
    // The first callback tells the wait that a Stop has come, the second refreshes the running row
    // during silence. Both run against this frame's state.
    auto started = stack::start_stack_services(
        runtime, root, catalog_harness, process_environment,
        [&] { return shell.start_generation.load() != ticket.generation; },
        [&](std::chrono::seconds silent) {
            state::emit_step_running_owned(app, "services", services_running_detail(silent));
        });
    // Asked before the result, so a bring-up broken off by a Stop is reported as cancelled and not
    // as a failed services step.
    if (shell.start_generation.load() != ticket.generation) return fail(state::cancelled_by_stop_sentence);
    if (!started) {
        state::emit_step_done(app, "services", false, started.error().said);
        return fail(started.error());
    }
    state::emit_step_done(app, "services", true, "containers up");
    // The readiness wait's first probe goes out as soon as the containers are up, beside the
    // services check and the carry-over; its answer is read once the lock is released.
    std::atomic<bool> bring_up_failed{false};
    auto readiness = std::async(std::launch::async, [&app, &ticket, &ports, &bring_up_failed] {
        return installation::health_wait(app, ticket.generation, ports->server, ports->app, &bring_up_failed);
    });
    if (auto checked = check_started_services(runtime, root, *started, app); !checked) {
        // Raised before returning, so the health wait can give up early; the return itself blocks
        // until that task has ended.
        bring_up_failed = true;
        return fail(checked.error());
    }
    carry_computers_over(app, runtime, root);
    // Released so that a Stop can take the lock during the readiness wait, which may last minutes.
    lifecycle->unlock();

    // Readiness.
    state::emit_step_running(app, "answering", "Starting Zephlin. This can take a few minutes the first time.");
    auto waited = readiness.get();
    // A wait ended by a Stop would otherwise be described as a server failure, log and all.
    if (shell.start_generation.load() != ticket.generation) return fail(state::cancelled_by_stop_sentence);
    if (!waited) {
        // Read only after a failed wait, to show why the server did not answer. The report masks
        // the text before it reaches the page or the outcome.
        const auto log = stack::compose_logs(runtime, root, "server", 40);
        const std::string section = log.empty() ? "The server container wrote nothing to its log."
                                                : "Last from the server container (up to 40 lines):\n" + log;
        auto problem = start_failure_report(waited.error(), section, process_environment, saved->app_settings);
        state::emit_step_done(app, "answering", false, problem.said);
        return fail(problem);
    }

    // A Stop ends the start as cancelled, as during the wait; every other end closes `answering`.
    auto relocked = state::lock_start_ticket(ticket);
    // The lock was free during the wait, so the ticket is checked again before the Shell is
    // changed.
    if (!relocked) return fail(relocked.error());
    // Closes the open answering row with the problem's sentence and fails the start with the same
    // problem.
    const auto not_ready = [&app](Problem problem) {
        state::emit_step_done(app, "answering", false, problem.said);
        return fail(std::move(problem));
    };
    shell.held_root.set(root);
    state::clear_root_mark(shell, root);
    // Read under the lock. If it is 3 now, the next start's clean-up raises the counter to 4,
    // which is how this start's watch learns that its time is over.
    const auto stop_count = shell.stop_counter.load();
    // Read again rather than assumed, since other work could hold the lock during the wait.
    auto running = shell.running_stack.get();
    if (!running) return not_ready(make_problem(std::string(runtime_unavailable_sentence)));
    auto access = start_local_folder_access(app, root, ports->server, running->runtime, host_token);
    if (!access) return not_ready(access.error());
    // The Shell takes over the broker, which thereby outlives this function.
    shell.host_access.set(std::move(*access));
    // The stack runs and answers: what follows only remembers it, and failing to do so is no failed start.
    auto remembered = remember_launch(app, root, launch_harness);
    // Started even when remembering failed, because the stack runs all the same and its connection
    // needs watching.
    spawn_connection_watch(app_handle, root, host_token, stop_count, ports->server);
    state::emit_step_done(app, "answering", true, ready_text);
    if (!remembered) {
        std::fprintf(stderr, "[start] %s %s\n", remembered.error().said.c_str(),
                     remembered.error().detail.value_or("").c_str());
        // A value holding a problem means the stack runs but has something to tell; the empty
        // value below is the clean success.
        return std::optional<Problem>(make_problem_with_detail(std::string(running_unremembered_sentence),
                                                               remembered.error().detail.value_or("")));
    }
    return std::optional<Problem>();
}

}  // namespace

// Makes 32 random bytes, or 256 bits, and encodes them in an alphabet that suits URLs and headers.
// There is no fallback: if the generator fails, the process ends rather than start a stack with a
// weak token.
std::string make_host_token() {
    auto bytes = crypto::random_bytes(32);
    if (!bytes) {
        std::fprintf(stderr, "[start] the random generator failed: %s\n", bytes.error().c_str());
        std::abort();
    }
    return crypto::base64url_encode(*bytes);
}

void write_json(json::JsonWriter& writer, const StartNotice& record) {
    writer.begin_object();
    writer.key("notice");
    commands::write_json(writer, record.notice);
    writer.end_object();
}

// held must live until the sequence returns, as the sequence only borrows its ticket. A startup
// that cannot begin fails here, before any step is shown.
StartOutcome start_stack_body(app::AppHandle app, StartRequest request, state::StartUnder under) {
    auto held = state::begin_startup(state::shell_state(*app), under);
    if (!held) return std::unexpected(held.error());
    // The ticket clears the starting flag when it goes, after every lock of the sequence is released.
    return run_sequence(std::move(app), held->ticket(), std::move(request));
}

void set_menus_refresh(std::function<void(app::App&)> refresh) {
    // The lock is also held while the refresh is called, so a refresh must not call this function.
    std::lock_guard guard(menus_mutex);
    menus_refresh = std::move(refresh);
}

// Refuses during an update or while an earlier one is unfinished, then waits for the blocking
// sequence without holding its own thread. A clean start answers with nothing, one with something
// to tell answers with a notice.
asio::awaitable<std::expected<std::optional<StartNotice>, Problem>> start_stack(app::AppHandle app, std::string root, std::string api_url,
                                                          std::string gateway_ws_url, commands::ChosenModel model,
                                                          std::optional<commands::HarnessChoice> harness) {
    auto& shell = state::shell_state(*app);
    if (shell.updating.load()) co_return std::unexpected(make_problem(std::string(state::updating_sentence)));
    StartRequest request{.root = state::root_path(root),
                         .api_url = std::move(api_url),
                         .gateway_ws_url = std::move(gateway_ws_url),
                         .model = std::move(model),
                         .harness = std::move(harness)};
    if (installation::has_previous_version(request.root))
        co_return std::unexpected(make_problem(std::string(last_update_unfinished_sentence)));

    auto finished = co_await runtime::run_blocking(start_stack_body, app, std::move(request), state::StartUnder::command);
    // Two layers of failure: the pool may not have run the start at all, which becomes an ordinary
    // start failure here, or the start ran and failed by itself.
    StartOutcome outcome =
        finished ? std::move(*finished)
                 : StartOutcome(std::unexpected(make_problem_with_detail(
                       std::string(stack::start_failure_sentence), "the start did not run: " + finished.error())));
    {
        // Done for success and failure alike, as both can change what the Shell holds. No
        // suspension happens inside this block, so the lock stays on one thread.
        std::lock_guard guard(menus_mutex);
        if (menus_refresh) menus_refresh(*app);
    }
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    // Reached only by a stack that runs, including one that could not be remembered; failed starts
    // are not counted.
    telemetry::save_setup_event(telemetry::Activated{});
    if (!*outcome) co_return std::nullopt;
    co_return StartNotice{std::move(**outcome)};
}

std::expected<void, Problem> reset_leftover_database(app::AppHandle app, std::string root,
                                                     std::vector<std::string> volumes,
                                                     std::vector<std::string> containers, bool confirmed) {
    return reset_leftover_body(state::shell_state(*app), state::root_path(root), volumes, containers, confirmed);
}

// The argument readers are listed in the order of each function's parameters, app handle first;
// the quoted names are those the page sends, so "apiUrl" fills api_url.
std::vector<commands::Command> commands() {
    using commands::Runs;
    namespace arg = commands::arg;
    std::vector<commands::Command> list;
    // Answered when the stack is ready or the start has ended; the sequence runs on the blocking pool.
    // File checks and engine commands, in the command's own task, which blocks while they run.
    list.push_back(commands::command("reset_leftover_database", Runs::task, reset_leftover_database, arg::app(),
                                     arg::text("root"), arg::text_list("volumes"), arg::text_list("containers"),
                                     arg::flag("confirmed")));
    list.push_back(commands::command(
        "start_stack", Runs::task, start_stack, arg::app(), arg::text("root"), arg::text("apiUrl"),
        arg::text("gatewayWsUrl"), arg::record<commands::ChosenModel>("model", commands::read_chosen_model),
        arg::optional_record<commands::HarnessChoice>("harness", commands::read_harness_choice)));
    return list;
}

}  // namespace zephlin::start
