/*
 * Drives the vendor's Claude sign-in tool in a container through a pseudo-terminal. The begin half
 * starts the tool and returns the link it printed; the finish half types the user's code and
 * returns the token. Both work on one shared ClaudeSignIn, whose screen text is appended by a
 * detached reader thread while the calling thread polls it under the same mutex. The waits for
 * link, prompt and token all go through one polling loop, which also answers the tool's cursor
 * query. The runtime and image come from the preparation step, which checks the installation
 * first. Failure, success and destruction share one stop routine that can run more than once.
 */
#include "providers/plan_sign_in.h"

#include "commands/build_settings.h"
#include "engine/command.h"
#include "engine/detection.h"
#include "engine/endpoint.h"
#include "engine/saved_engine.h"
#include "installation/records.h"
#include "installation/release_files.h"
#include "platform/http/url.h"
#include "platform/process/process.h"
#include "platform/text/utf8.h"
#include "providers/plan_text.h"

#include <fcntl.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace zephlin::providers {
namespace {

using Clock = std::chrono::steady_clock;

// A path inside the image, not on this machine: it follows the image name on the command line, so
// the container runs it.
constexpr std::string_view claude_tool = "/usr/local/lib/python3.12/site-packages/claude_agent_sdk/_bundled/claude";
constexpr std::string_view cursor_query = "\x1b[6n";
constexpr std::string_view cursor_answer = "\x1b[1;1R";

// Guards `test_settings`. Readers get a copy, so no wait runs with this mutex held.
std::mutex settings_mutex;
std::optional<PlanSignInSettings> test_settings;

// Atomic, so that sign-ins begun at the same time in one process get different container names;
// the process id in the name separates processes.
std::atomic<std::uint64_t> claude_counter{0};

PlanSignInSettings production_settings() {
    PlanSignInSettings settings;
    const auto& built = commands::build_settings();
    settings.claude_token_prefix = built.claude_token_prefix;
    settings.claude_authorize_host = built.claude_authorize_host;
    const std::string_view chatgpt_host = built.chatgpt_authorize_host;
    // With no host configured the prefix stays empty, which `find_authorize_link` treats as "match
    // nothing". Building it anyway would give a prefix without a host.
    if (!chatgpt_host.empty()) {
        settings.chatgpt_authorize_prefix = "https://" + std::string(chatgpt_host) + std::string(authorize_path);
    }
    return settings;
}

// The limit has passed (for 90 s: more than 89 whole seconds).
bool past(Clock::time_point start, std::chrono::milliseconds limit) { return Clock::now() - start >= limit; }

// Answers the cursor query when due; false when the answer could not be written.
bool answer_cursor_query(ClaudeSignIn& sign_in, const std::string& screen) {
    if (sign_in.answered || screen.find(cursor_query) == std::string::npos) return true;
    // Set before the write. The screen text only grows, so the query stays in it and each later
    // look would otherwise answer again. A failed write is not retried: the look reports `failed`
    // and the watch ends.
    sign_in.answered = true;
    if (!sign_in.writer) return false;
    return sign_in.writer->write(cursor_answer) && sign_in.writer->flush();
}

// `failed` means the cursor answer could not be written; unlike `waiting`, it ends the watch at
// once instead of running to the limit.
enum class Watch { found, failed, waiting };

// One look at the screen under its lock: the query answered, then `test`.
template <class Test>
Watch look(ClaudeSignIn& sign_in, Test&& test) {
    // Held through the answer and the test, because the reader thread may grow the string at any
    // moment. `test` must copy what it wants to keep and must not lock this mutex again.
    std::lock_guard guard(sign_in.screen->mutex);
    if (!answer_cursor_query(sign_in, sign_in.screen->text)) return Watch::failed;
    return test(sign_in.screen->text) ? Watch::found : Watch::waiting;
}

// A missing process counts as ended. A poll that fails counts as still running, so the watch goes
// on until its limit.
bool process_exited(ClaudeSignIn& sign_in) {
    if (!sign_in.process) return true;
    auto polled = sign_in.process->try_wait();
    return polled && polled->has_value();
}

// Watches the screen until `test` holds, the limit passes or the tool ends.
template <class Test>
bool watch_screen(ClaudeSignIn& sign_in, std::chrono::milliseconds limit, Test test) {
    const auto settings = plan_sign_in_settings();
    const auto start = Clock::now();
    // The limit is checked between looks, so a wait can overrun by about one poll interval, and a
    // limit of zero returns false without looking at all.
    while (!past(start, limit)) {
        const Watch seen = look(sign_in, test);
        if (seen == Watch::found) return true;
        if (seen == Watch::failed) return false;
        if (process_exited(sign_in)) {
            // The tool's last output can still be on its way through the reader thread when the
            // exit is noticed. One more look after the grace period catches a token printed just
            // before the end.
            std::this_thread::sleep_for(settings.grace);
            return look(sign_in, test) == Watch::found;
        }
        std::this_thread::sleep_for(settings.poll);
    }
    return false;
}

// May be called repeatedly, for example by a failure path and then by the destructor. The kill and
// wait are tried each time with their results ignored, while `removed` limits the container
// removal to one attempt.
void stop_tool(ClaudeSignIn& sign_in) {
    if (sign_in.process) {
        (void)sign_in.process->kill();
        (void)sign_in.process->wait();
    }
    // The name is filled in only after a successful spawn, so a sign-in that never started has no
    // container to remove.
    if (!sign_in.removed && !sign_in.container.empty()) {
        sign_in.removed = true;
        remove_sign_in_container(sign_in.runtime, sign_in.container);
    }
}

void write_transcript(const std::filesystem::path& path, const std::string& screen) {
#ifndef _WIN32
    // User-only from its creation: the screen holds the pasted code.
    ::unlink(path.c_str());
    // The mode given here applies only to a newly created file, which is why an old one is
    // unlinked first: it would keep its wider permissions. O_NOFOLLOW makes the open fail if the
    // path is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    std::string_view rest = screen;
    // A write may take fewer bytes than offered, so the loop continues with what is left. An error
    // or a zero count ends it and leaves a partial transcript.
    while (!rest.empty()) {
        const ssize_t put = ::write(fd, rest.data(), rest.size());
        if (put <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
    ::close(fd);
#else
    // Binary mode keeps the carriage returns and line feeds as the terminal sent them.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << screen;
#endif
}

}  // namespace

PlanSignInSettings plan_sign_in_settings() {
    std::lock_guard guard(settings_mutex);
    return test_settings ? *test_settings : production_settings();
}

void set_plan_sign_in_settings_for_testing(std::optional<PlanSignInSettings> settings) {
    std::lock_guard guard(settings_mutex);
    test_settings = std::move(settings);
}

// ---- output readers ----------------------------------------------------------------------------

void pump_pipe_output(pty::Reader& pipe, SharedText& shared) {
    std::array<char, 8192> buffer{};
    for (;;) {
        auto got = pipe.read(buffer.data(), buffer.size());
        // A read error and the end of the stream end the loop alike; the caller is not told which
        // it was.
        if (!got || *got == 0) return;
        std::string piece = text::to_valid_utf8(std::string_view(buffer.data(), *got));
        // Taken after the blocking read and the conversion, so a look at the screen waits at most
        // for an append.
        std::lock_guard guard(shared.mutex);
        if (shared.broken) return;
        shared.text += piece;
    }
}

// Owns a share of the text because the thread is detached: it can outlive the ClaudeSignIn and
// must still have somewhere to append.
void pump_terminal_output(pty::Reader reader, std::shared_ptr<SharedText> screen) {
    pump_pipe_output(reader, *screen);
    reader.close();
}

void pump_relay_pipe(pty::Reader pipe, std::shared_ptr<SharedText> output) {
    pump_pipe_output(pipe, *output);
    pipe.close();
}

// ---- preparation -------------------------------------------------------------------------------

std::expected<PlanSignInTarget, commands::Problem> prepare_plan_sign_in(const std::filesystem::path& root,
                                                                        std::string_view service) {
    // The order matters, since each check feeds the next: the probe gives the address, the address
    // gives the runtime, and the runtime is needed to verify the installation and to look for the
    // image. The first failure is returned as the problem to show.
    const auto status = engine::probe_engines(engine::read_saved_engine(root));
    if (!status.address || !status.responding) {
        return std::unexpected(commands::make_problem_with_detail(
            "Finish installing Zephlin's local software before signing in or starting. Return to Install and try again.",
            status.detail));
    }
    auto runtime = engine::resolve_engine_endpoint(*status.address);
    if (!runtime) return std::unexpected(commands::make_problem(runtime.error()));
    if (auto verified = installation::verify_prepared_installation(
            root, installation::ExpectedHarness::no_comparison(), *runtime);
        !verified) {
        return std::unexpected(std::move(verified.error()));
    }
    auto image = installation::image_for_service(root, service);
    if (!image) {
        return std::unexpected(commands::make_problem_with_detail(
            "This version of Zephlin cannot sign in to that plan. Use an API key instead, or update Zephlin.",
            image.error()));
    }
    const std::array<std::string, 1> images{*image};
    if (auto present = installation::require_images_present(*runtime, images); !present) {
        return std::unexpected(std::move(present.error()));
    }
    return PlanSignInTarget{std::move(*runtime), std::move(*image)};
}

// ---- the Claude terminal -----------------------------------------------------------------------

ClaudeSignIn::~ClaudeSignIn() { stop_tool(*this); }

std::vector<std::string> claude_command_line(const engine::ContainerRuntime& runtime, std::string_view image,
                                             std::string_view container) {
    const auto invocation = engine::engine_invocation(runtime);
    std::vector<std::string> argv{invocation.executable};
    argv.insert(argv.end(), invocation.global_args.begin(), invocation.global_args.end());
    // Order is significant to the engine: its global flags precede `run`, the options precede the
    // image, and everything after the image is the command run inside. With --pull=never an absent
    // image is an error instead of a download.
    for (std::string_view arg : {std::string_view("run"), std::string_view("--pull=never"), std::string_view("--rm"),
                                 std::string_view("--name"), container, std::string_view("-i"), std::string_view("-t"),
                                 image, claude_tool, std::string_view("setup-token")}) {
        argv.emplace_back(arg);
    }
    return argv;
}

bool claude_link_may_open(std::string_view link) {
    const auto settings = plan_sign_in_settings();
    // Without a configured host no link is accepted.
    if (settings.claude_authorize_host.empty()) return false;
    const auto parts = http::parse_url(link);
    if (!parts || parts->scheme != "https") return false;
    // The configured host goes through the same parser so that host and port are compared as whole
    // values. A text prefix test would accept "login.example.other" for "login.example".
    const auto wanted = http::parse_url("https://" + settings.claude_authorize_host);
    return wanted && parts->host == wanted->host && parts->port == wanted->port;
}

std::expected<ClaudeBegun, std::string> begin_claude_plan_sign_in(const engine::ContainerRuntime& runtime,
                                                                  std::string_view image) {
    const auto settings = plan_sign_in_settings();
    auto sign_in = std::make_shared<ClaudeSignIn>();
    sign_in->runtime = runtime;
    auto terminal = pty::open_terminal({48, 200});
    if (!terminal) return std::unexpected("A terminal could not be opened for the sign-in: " + terminal.error());
    const std::string name = "zephlin-claude-sign-in-" + std::to_string(pty::this_process_id()) + "-" +
                             std::to_string(++claude_counter);
    auto child = terminal->spawn(claude_command_line(runtime, image, name));
    if (!child) return std::unexpected("The sign-in did not start: " + child.error());
    // Recorded straight after the spawn, so that each early return below stops the tool and
    // removes the container through the destructor.
    sign_in->container = name;
    sign_in->process.emplace(std::move(*child));
    auto writer = terminal->writer();
    if (!writer) return std::unexpected("The sign-in could not be typed into: " + writer.error());
    sign_in->writer.emplace(std::move(*writer));
    auto reader = terminal->reader();
    if (!reader) return std::unexpected("The sign-in could not be read: " + reader.error());
    // Moved only now, because the writer and reader above are obtained from the local terminal;
    // from here the sign-in keeps it open.
    sign_in->terminal.emplace(std::move(*terminal));
    sign_in->screen = std::make_shared<SharedText>();
    std::thread(pump_terminal_output, std::move(*reader), sign_in->screen).detach();

    std::optional<std::string> link;
    // The result is not needed, since `link` tells whether the search succeeded. The test is
    // copied into the watch but captures `link` by reference, so the value arrives here.
    watch_screen(*sign_in, settings.link_wait, [&](const std::string& screen) {
        link = find_sign_in_link(screen);
        return link.has_value();
    });
    if (!link) return std::unexpected(fail_plan_sign_in(*sign_in, "The sign-in never offered a link to open."));
    return ClaudeBegun{std::move(sign_in), std::move(*link)};
}

std::expected<std::string, std::string> finish_claude_plan_sign_in(std::shared_ptr<ClaudeSignIn> sign_in,
                                                                   std::string_view code) {
    const auto settings = plan_sign_in_settings();
    if (!watch_screen(*sign_in, settings.prompt_wait, [](const std::string& screen) { return plan_prompt_shown(screen); })) {
        return std::unexpected(fail_plan_sign_in(*sign_in, "The sign-in stopped before it asked for the code."));
    }
    auto type = [&](std::string_view keys) -> std::expected<void, std::string> {
        if (auto written = sign_in->writer->write(keys); !written) return written;
        return sign_in->writer->flush();
    };
    auto typed = type(text::trim_white_space(code));
    if (typed) {
        // The carriage return, which is what Enter sends, goes out as a separate write 250 ms
        // after the code, and only if the code itself was written.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        typed = type("\r");
    }
    if (!typed) return std::unexpected("The code could not be sent to the sign-in: " + typed.error());
    auto outcome = wait_terminal_screen(*sign_in);
    switch (outcome.kind) {
        case ScreenKind::token:
            // Stops the tool directly instead of through `fail_plan_sign_in`, so a screen showing
            // the token is not written to the transcript.
            stop_tool(*sign_in);
            return std::move(outcome.token);
        case ScreenKind::refused:
            return std::unexpected(fail_plan_sign_in(
                *sign_in,
                "That code was refused. A code can only be used once and does not last long, so start the sign-in "
                "again and bring back a fresh one."));
        // Covers a passed limit, a tool that ended without a result and a cursor answer that could
        // not be written; they share the message below.
        case ScreenKind::nothing:
            break;
    }
    return std::unexpected(fail_plan_sign_in(
        *sign_in, "That sign-in did not finish. Start it again and approve the request in your browser."));
}

ScreenOutcome wait_terminal_screen(ClaudeSignIn& sign_in) {
    const auto settings = plan_sign_in_settings();
    ScreenOutcome outcome;
    // The token before the error marker: a screen holding both gives the token.
    auto test = [&](const std::string& screen) {
        if (auto token = find_plan_token(screen, settings.claude_token_prefix)) {
            outcome = {ScreenKind::token, std::move(*token)};
            return true;
        }
        if (plan_error_shown(screen)) {
            outcome = {ScreenKind::refused, {}};
            return true;
        }
        return false;
    };
    if (!watch_screen(sign_in, settings.token_wait, test)) return {};
    return outcome;
}

std::string fail_plan_sign_in(ClaudeSignIn& sign_in, std::string message) {
    if (const char* transcript = std::getenv("ZEPHLIN_SIGNIN_TRANSCRIPT"); transcript != nullptr && sign_in.screen) {
        std::string screen;
        {
            // Copied under the lock and written afterwards, so slow disk access does not hold up
            // the reader thread.
            std::lock_guard guard(sign_in.screen->mutex);
            screen = sign_in.screen->text;
        }
        write_transcript(transcript, screen);
    }
    stop_tool(sign_in);
    return message;
}

void remove_sign_in_container(const engine::ContainerRuntime& runtime, const std::string& name) {
    // Goes by name, so it works after the local client process was killed, and -f also removes a
    // running container. If --rm has already removed it, the command's outcome makes no
    // difference.
    auto command = engine::engine_command(runtime, {"rm", "-f", name});
    command.out_cap = 0;
    command.err_cap = 0;
    command.time_limit = std::chrono::seconds(20);
    (void)process::run(command);
}

}  // namespace zephlin::providers
