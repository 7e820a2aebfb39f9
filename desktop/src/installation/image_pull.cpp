#include "installation/image_pull.h"

#include "engine/command.h"
#include "engine/command_output.h"
#include "installation/pull_metrics.h"
#include "installation/records.h"
#include "installation/release_files.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"
#include "telemetry/telemetry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

namespace zephlin::installation {
namespace {

using commands::Problem;

std::atomic<long long> stall_limit_ms{60'000};
// What a pull must read to count as moving.
constexpr std::uint64_t moving_bytes = 4096;

Problem pull_error(std::string_view cause) { return commands::make_problem(std::string(pull_failure_prefix) + std::string(cause)); }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool help_holds(const process::Output& output, std::string_view option, std::string_view value) {
    return help_mentions(output.out, option, value) || help_mentions(output.err, option, value);
}

std::optional<process::Output> run_help(const engine::ContainerRuntime& runtime, std::vector<std::string> arguments) {
    auto output = engine::run_engine_command(engine::engine_command(runtime, std::move(arguments)), engine::probe_time_limit());
    if (!output || !output->status.success()) return std::nullopt;
    return std::move(*output);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto elapsed = std::chrono::steady_clock::now() - since;
    if (elapsed.count() <= 0) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return static_cast<std::uint64_t>(ms);
}

// A service reports a layer's bytes about once a second while they arrive, then says nothing
// while it stores the layer, which for a large one on a slow disk can outlast the stall limit. A
// layer whose last report left less than `storing_margin` of bytes at its own pace is taken as in.
struct LayerPace {
    std::chrono::steady_clock::time_point first_at;
    std::chrono::steady_clock::time_point last_at;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};
constexpr std::chrono::seconds storing_margin{2};

void note_pace(std::map<std::string, LayerPace>& paces, const Progress& record) {
    if (record.text != "Downloading" || !record.current || record.id.empty() || !record.parent_id ||
        record.parent_id->empty())
        return;
    const auto now = std::chrono::steady_clock::now();
    auto [it, inserted] = paces.try_emplace(record.id, LayerPace{now, now, *record.current, *record.current});
    if (!inserted && *record.current > it->second.last) {
        it->second.last = *record.current;
        it->second.last_at = now;
    }
}

// Whether the engine's silence is its own work on what it already has: every layer that had to
// come has finished, or one has (nearly) all its bytes and is not finished yet.
bool engine_storing(const LayerTracker& tracker, const std::map<std::string, LayerPace>& paces) {
    if (!tracker.needed.empty() &&
        std::ranges::all_of(tracker.needed, [&](const std::string& layer) { return tracker.complete.contains(layer); }))
        return true;
    for (const auto& [layer, pace] : paces) {
        const auto size = tracker.sizes.find(layer);
        if (tracker.complete.contains(layer) || size == tracker.sizes.end()) continue;
        if (pace.last >= size->second) return true;
        const std::chrono::duration<double> span = pace.last_at - pace.first_at;
        if (span.count() <= 0 || pace.last <= pace.first) continue;
        const double per_second = static_cast<double>(pace.last - pace.first) / span.count();
        if (static_cast<double>(size->second - pace.last) <= per_second * static_cast<double>(storing_margin.count()))
            return true;
    }
    return false;
}

void record_pull_event(telemetry::Outcome outcome, std::chrono::steady_clock::time_point started,
                       std::optional<std::uint64_t> bytes) {
    telemetry::save_setup_event(telemetry::EventData{telemetry::ImagePull{outcome, elapsed_ms(started), bytes}});
}

}  // namespace

std::chrono::milliseconds pull_stall_limit() { return std::chrono::milliseconds(stall_limit_ms.load()); }

void set_pull_stall_limit_for_testing(std::chrono::milliseconds limit) { stall_limit_ms.store(limit.count()); }

std::string image_registry(std::string_view image) {
    const auto slash = image.find('/');
    if (slash == std::string_view::npos) return "docker.io";
    const auto first = image.substr(0, slash);
    if (first == "localhost" || first.find_first_of(".:") != std::string_view::npos) return std::string(first);
    return "docker.io";
}

Problem pull_stall_problem(std::string_view image, std::chrono::milliseconds limit, std::string_view output) {
    const auto seconds = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    std::string said = "The registry " + image_registry(image) + " stopped sending " + image_display_name(image) +
                       " for " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") +
                       ", so Zephlin stopped the download. Check your internet connection, proxy or "
                       "firewall, and try again.";
    return commands::make_problem_with_detail(std::move(said), std::string(output));
}

std::string compose_document(std::string_view image) {
    std::string out = R"({"services":{"image":{"image":)";
    json::append_string(out, image);
    out += "}}}";
    return out;
}

std::vector<std::string> pull_arguments(PullMode mode, std::string_view image) {
    const std::string project(pull_project_name);
    switch (mode) {
        case PullMode::Plain:
            return {"pull", std::string(image)};
        case PullMode::Compose:
            return {"compose", "--project-name", project, "-f", "-", "pull", "--policy", "missing"};
        case PullMode::ComposeJson:
            return {"compose", "--progress", "json", "--project-name", project, "-f", "-", "pull", "--policy", "missing"};
    }
    return {};
}

bool help_mentions(std::string_view output, std::string_view option, std::string_view value) {
    const std::string text = text::to_valid_utf8(output);
    const auto at = text.find(option);
    if (at == std::string::npos) return false;
    std::string_view rest = std::string_view(text).substr(at + option.size());
    if (const auto next = rest.find("--"); next != std::string_view::npos) rest = rest.substr(0, next);
    std::size_t i = 0;
    while (i < rest.size()) {
        if (!is_ascii_letter(rest[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < rest.size() && is_ascii_letter(rest[i])) ++i;
        if (rest.substr(start, i - start) == value) return true;
    }
    return false;
}

PullMode probe_pull_options(const engine::ContainerRuntime& runtime) {
    const auto pull_help = run_help(runtime, {"compose", "pull", "--help"});
    if (!pull_help || !help_holds(*pull_help, "--policy", "missing")) return PullMode::Plain;
    const auto compose_help = run_help(runtime, {"compose", "--help"});
    if (!compose_help) return PullMode::Compose;
    return help_holds(*compose_help, "--progress", "json") ? PullMode::ComposeJson : PullMode::Compose;
}

Problem pull_failure_problem(std::string_view cleaned) {
    std::string joined;
    bool any = false;
    std::string_view rest = cleaned;
    for (;;) {
        const auto end = rest.find('\n');
        if (auto message = pull_line_message(rest.substr(0, end))) {
            if (any) joined += '\n';
            joined += *message;
            any = true;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    const std::string text = any ? joined : std::string(cleaned);
    return commands::make_problem_with_detail(std::string(engine::classify_setup_failure(text)), text);
}

std::expected<void, Problem> run_pull_process(process::Command command, std::optional<std::string> document,
                                              bool json_progress, const ImageProgressCallback& on_progress,
                                              std::string_view image, const std::function<bool()>& cancelled,
                                              bool client_downloads, bool engine_reports_copying) {
    // With a document the process layer writes it while the output is read, then closes the pipe
    // so the tool sees its end; without one standard input is the null device.
    command.stdin_bytes = std::move(document);
    command.keep_stdin_open = false;
    const auto started = std::chrono::steady_clock::now();
    const auto stall_limit = pull_stall_limit();
    engine::SilenceWatch watch(stall_limit, std::nullopt, cancelled);
    command.cancel_requested = watch.hook();
    // The engine writes nothing while it copies a layer unless it reports JSON progress, so the
    // bytes its client reads tell a slow pull from a stalled one. A waiting client still reads a
    // few bytes a second (its timers), far below one page of a layer.
    std::optional<std::int64_t> pull_id;
    std::optional<std::uint64_t> counted;
    watch.also_moving([&] {
        const auto read = pull_id ? process::bytes_read_by(*pull_id) : std::nullopt;
        if (!read || (counted && *read < *counted + moving_bytes)) return false;
        counted = read;
        return true;
    });

    auto child = process::spawn(command);
    if (!child) {
        record_pull_event(telemetry::Outcome::Failure, started, std::nullopt);
        return std::unexpected(pull_error(child.error()));
    }
    pull_id = child->id();
    // Until the pull shows that it reports its copying, a silent pull may be a slow one (a Podman
    // service tells its client nothing until a layer is in): only a Stop or the engine's answer
    // ends it. Byte counts in its progress lines show it, whatever the endpoint; so do the reads of
    // a client that copies the layers itself.
    bool watched = (json_progress && engine_reports_copying) || (client_downloads && process::bytes_read_by(*pull_id));
    if (!watched) watch.set_limit(std::nullopt);

    std::string out;
    std::string err;
    LayerTracker tracker;
    std::map<std::string, LayerPace> paces;
    // Through a service (neither Docker's daemon nor a client that copies itself), the limit rests
    // while the engine stores what it has.
    const bool service_stores_silently = !engine_reports_copying && !client_downloads;
    bool storing = false;
    ImageProgress last;
    auto report = [&] {
        auto now = image_totals(tracker);
        now.awaiting_engine = !watched || storing;
        if (now == last) return;
        last = now;
        if (on_progress) on_progress(now);
    };
    report();
    while (auto line = child->next_line()) {
        watch.heard();
        auto& collected = line->stream == process::Stream::out ? out : err;
        collected += line->text;
        collected += '\n';
        if (!json_progress) continue;
        auto record = parse_progress_line(line->text);
        if (!record) continue;
        apply_progress_line(tracker, *record);
        note_pace(paces, *record);
        const bool was_armed = watched && !storing;
        if (!watched && reports_bytes(*record)) watched = true;
        storing = watched && service_stores_silently && engine_storing(tracker, paces);
        if (const bool armed = watched && !storing; armed != was_armed)
            watch.set_limit(armed ? std::optional(stall_limit) : std::nullopt);
        report();
    }
    auto status = child->wait();

    if (!status) {
        record_pull_event(telemetry::Outcome::Failure, started, std::nullopt);
        return std::unexpected(pull_error(status.error()));
    }
    if (watch.stalled() || child->cancelled()) {
        record_pull_event(telemetry::Outcome::Failure, started, json_progress ? pulled_bytes(out, err) : std::nullopt);
        if (!watch.stalled()) return std::unexpected(commands::make_problem(std::string(state::cancelled_by_stop_sentence)));
        return std::unexpected(pull_stall_problem(image, stall_limit, engine::clean_command_output(err.empty() ? out : err)));
    }
    const bool ok = status->success();
    record_pull_event(ok ? telemetry::Outcome::Success : telemetry::Outcome::Failure, started,
                      json_progress ? pulled_bytes(out, err) : std::nullopt);
    if (ok) return {};
    return std::unexpected(pull_failure_problem(engine::clean_command_output(err.empty() ? out : err)));
}

std::expected<void, Problem> pull_images(const engine::ContainerRuntime& runtime, std::string_view image,
                                         const ImageProgressCallback& on_progress, const std::function<bool()>& cancelled) {
    // The list was checked when it was read; checked again here because this is where the
    // reference becomes an argument.
    if (auto valid = check_image_reference(image); !valid) return std::unexpected(pull_error(valid.error()));
    auto present = image_is_present(runtime, image);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) return {};

    const PullMode mode = probe_pull_options(runtime);
    auto command = engine::engine_command(runtime, pull_arguments(mode, image));
    std::optional<std::string> document;
    if (mode != PullMode::Plain) document = compose_document(image);
    return run_pull_process(std::move(command), std::move(document), mode == PullMode::ComposeJson, on_progress, image,
                            cancelled, client_downloads_layers(runtime), runtime.engine == engine::Engine::docker);
}

bool client_downloads_layers(const engine::ContainerRuntime& runtime) {
#if defined(_WIN32)
    (void)runtime;
    return false;
#else
    if (runtime.engine != engine::Engine::podman || !engine::is_unresolved(runtime)) return false;
    for (const char* name : {"CONTAINER_HOST", "CONTAINER_CONNECTION"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return false;
    }
    return true;
#endif
}

}  // namespace zephlin::installation
