/*
 * Signs in by running the relay script in a container and reading what it prints. Begin starts the
 * engine client, two detached threads collect its output in one shared text, and begin polls that
 * text for the link; finish later polls the same text for the token store, ends the container and
 * lets this program answer the loopback port. A process-wide state behind a mutex holds the
 * generation, the recorded container and the answerer. Slow steps run without the lock and compare
 * their generation afterwards, so work overtaken by a cancel or a newer begin is dropped.
 */
#include "providers/chatgpt_sign_in.h"

#include "engine/command.h"
#include "providers/chatgpt_relay.h"
#include "providers/plan_text.h"

#include <array>
#include <chrono>
#include <mutex>

namespace zephlin::providers {
namespace {

using Clock = std::chrono::steady_clock;

// What a cancel or reset needs to remove a container while the ChatGptSignIn is still local to a
// begin that is waiting.
struct RunningContainer {
    engine::ContainerRuntime runtime;
    std::string name;
};

// The thread must be joined before this is destroyed, since destroying a joinable std::thread ends
// the program; stop_loopback_answerer does that.
struct Answerer {
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
};

struct ChatGptSignInState {
    std::mutex mutex;
    std::atomic<std::uint64_t> generation{0};
    std::optional<RunningContainer> container;
    std::optional<Answerer> answerer;
};

// Never destroyed: the quit may run while other statics go away.
ChatGptSignInState& sign_in_state() {
    static auto* state = new ChatGptSignInState();
    return *state;
}

// Takes the answerer by value: callers move it out of the state under the lock and join here after
// releasing it. An idle loop sees the flag after its 50 ms sleep at the latest.
void stop_loopback_answerer(std::optional<Answerer> answerer) {
    if (!answerer) return;
    answerer->stop->store(true);
    if (answerer->thread.joinable()) answerer->thread.join();
}

constexpr std::string_view could_not_start = "Zephlin could not start the sign-in with OpenAI.";

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// A missing process counts as exited, while a failed poll counts as still running, so the wait
// goes on to its limit.
bool exited(ChatGptSignIn& sign_in) {
    if (!sign_in.process) return true;
    auto polled = sign_in.process->try_wait();
    return polled && polled->has_value();
}

// Searches the output under its lock; none when nothing is found or the lock is broken.
template <class Find>
std::optional<std::string> search(SharedText& output, Find&& find) {
    std::lock_guard guard(output.mutex);
    if (output.broken) return std::nullopt;
    return find(output.text);
}

template <class Find>
std::optional<std::string> wait_for(ChatGptSignIn& sign_in, std::chrono::milliseconds limit, Find find) {
    const auto settings = plan_sign_in_settings();
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
        if (auto found = search(*sign_in.output, find)) return found;
        if (exited(sign_in)) {
            // The exit can be noticed before the pump threads have read the last of the pipes. The
            // pause and one more search catch a link or store printed just before the end.
            std::this_thread::sleep_for(settings.grace);
            return search(*sign_in.output, find);
        }
        std::this_thread::sleep_for(settings.poll);
    }
    return std::nullopt;
}

}  // namespace

// Covers a sign-in dropped before it finished; after a finish the stopped flag makes this do
// nothing.
ChatGptSignIn::~ChatGptSignIn() { end_chatgpt_sign_in(*this); }

std::vector<std::string> chatgpt_command_line(const engine::ContainerRuntime& runtime, std::string_view image,
                                              std::string_view container, std::string_view script) {
    const auto settings = plan_sign_in_settings();
    const auto invocation = engine::engine_invocation(runtime);
    std::vector<std::string> argv{invocation.executable};
    argv.insert(argv.end(), invocation.global_args.begin(), invocation.global_args.end());
    for (std::string_view arg : {"run", "--pull=never", "--rm", "--name"}) argv.emplace_back(arg);
    argv.emplace_back(container);
    std::vector<std::string> addresses{"127.0.0.1"};
    if (runtime.engine == engine::Engine::docker) addresses.emplace_back("[::1]");
    for (const auto& address : addresses) {
        argv.emplace_back("-p");
        argv.push_back(address + ":" + std::to_string(settings.loopback_port) + ":" +
                       std::to_string(settings.relay_port));
    }
    argv.emplace_back(image);
    // Python's -u turns output buffering off, so the link reaches the pipe while the script is
    // still running.
    for (std::string_view arg : {"python", "-u", "-c"}) argv.emplace_back(arg);
    argv.emplace_back(script);
    return argv;
}

std::expected<ChatGptBegun, commands::Problem> begin_chatgpt_plan_sign_in(const engine::ContainerRuntime& runtime,
                                                                          std::string_view image) {
    const auto settings = plan_sign_in_settings();
    const std::string script = chatgpt_relay_script(settings.relay_port, settings.loopback_port, chatgpt_store_path,
                                                    settings.chatgpt_authorize_prefix);
    // Comes before the spawn because an earlier answerer or container may still hold the loopback
    // port that the new one maps.
    const std::uint64_t generation = reset_chatgpt_sign_in();
    // The process id keeps two running desktops apart and the generation keeps this one's sign-ins
    // apart, as in "zephlin-chatgpt-sign-in-4321-7".
    const std::string name =
        "zephlin-chatgpt-sign-in-" + std::to_string(pty::this_process_id()) + "-" + std::to_string(generation);
    auto& state = sign_in_state();
    {
        std::lock_guard guard(state.mutex);
        // Recorded before the spawn, so a cancel during the start finds something to remove. If
        // the generation has moved on, the record belongs to a newer begin and is left alone.
        if (state.generation.load() == generation) state.container = RunningContainer{runtime, name};
    }
    auto started = pty::spawn_piped(chatgpt_command_line(runtime, image, name, script));
    if (!started) {
        std::lock_guard guard(state.mutex);
        if (state.container && state.container->name == name) state.container.reset();
        return std::unexpected(commands::make_problem_with_detail(std::string(could_not_start), started.error()));
    }
    auto sign_in = std::make_shared<ChatGptSignIn>();
    sign_in->process.emplace(std::move(started->child));
    sign_in->runtime = runtime;
    sign_in->container = name;
    sign_in->output = std::make_shared<SharedText>();
    sign_in->generation = generation;
    // The threads share ownership of the output, so they can outlive the sign-in. Both streams go
    // into one text, which makes the search independent of the stream used.
    std::thread(pump_relay_pipe, std::move(started->out), sign_in->output).detach();
    std::thread(pump_relay_pipe, std::move(started->err), sign_in->output).detach();

    const std::string prefix = settings.chatgpt_authorize_prefix;
    auto link = wait_for(*sign_in, settings.link_wait,
                         [&](const std::string& text) { return find_authorize_link(text, prefix); });
    if (link) {
        bool current;
        {
            std::lock_guard guard(state.mutex);
            // The wait ran without the lock. If this begin got generation 7 and a cancel made it 8
            // meanwhile, the link is thrown away.
            current = state.generation.load() == generation;
        }
        if (current) return ChatGptBegun{std::move(sign_in), std::move(*link)};
        end_chatgpt_sign_in(*sign_in);
        return std::unexpected(commands::make_problem_with_detail(
            "The sign-in was stopped. Start it again.", "a newer sign-in or a cancel replaced this one while it started"));
    }
    std::string collected;
    {
        std::lock_guard guard(sign_in->output->mutex);
        // Copied so that the output lock is free again before the container is removed.
        collected = sign_in->output->text;
    }
    end_chatgpt_sign_in(*sign_in);
    return std::unexpected(
        commands::make_problem_with_detail(std::string(could_not_start), joined_lines(lines_without_store(collected))));
}

std::expected<std::string, std::string> finish_chatgpt_plan_sign_in(std::shared_ptr<ChatGptSignIn> sign_in) {
    const auto settings = plan_sign_in_settings();
    auto store = wait_for(*sign_in, settings.store_wait,
                          [](const std::string& text) { return find_chatgpt_store_line(text); });
    // The container has to go first, as its port mapping occupies the loopback port the answerer
    // binds next.
    end_chatgpt_sign_in(*sign_in);
    // Passes this sign-in's own generation, so a finish overtaken by a newer begin starts no
    // answerer on the port the newer one needs.
    start_loopback_answerer(sign_in->generation, !store.has_value());
    if (store) return std::move(*store);
    return std::unexpected("That sign-in did not finish. Start it again and approve the request in your browser.");
}

void end_chatgpt_sign_in(ChatGptSignIn& sign_in) {
    if (sign_in.stopped) return;
    sign_in.stopped = true;
    // Removed through the engine before the client is killed, because killing the client alone can
    // leave the container running.
    remove_sign_in_container(sign_in.runtime, sign_in.container);
    if (sign_in.process) {
        (void)sign_in.process->kill();
        (void)sign_in.process->wait();
    }
    auto& state = sign_in_state();
    std::lock_guard guard(state.mutex);
    // Compared by name so that the record of a newer sign-in survives the end of an older one.
    if (state.container && state.container->name == sign_in.container) state.container.reset();
}

void cancel_chatgpt_plan_sign_in() {
    auto& state = sign_in_state();
    std::optional<RunningContainer> taken;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(state.mutex);
        // Taking the record under the lock lets one of two simultaneous cancels act; the other
        // finds nothing and leaves the generation as it is.
        taken = std::exchange(state.container, std::nullopt);
        if (!taken) return;
        // fetch_add returns the old value, hence the + 1. The step makes a begin that is still
        // waiting refuse its link.
        generation = state.generation.fetch_add(1) + 1;
    }
    remove_sign_in_container(taken->runtime, taken->name);
    start_loopback_answerer(generation, true);
}

std::uint64_t reset_chatgpt_sign_in() {
    auto& state = sign_in_state();
    std::optional<RunningContainer> container;
    std::optional<Answerer> answerer;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(state.mutex);
        generation = state.generation.fetch_add(1) + 1;
        container = std::exchange(state.container, std::nullopt);
        answerer = std::exchange(state.answerer, std::nullopt);
    }
    // Joined before returning, so the answerer's listeners are closed when the caller starts a
    // container on the same port.
    stop_loopback_answerer(std::move(answerer));
    if (container) remove_sign_in_container(container->runtime, container->name);
    return generation;
}

void stop_chatgpt_sign_in() { (void)reset_chatgpt_sign_in(); }

void start_loopback_answerer(std::uint64_t generation, bool ended) {
    const auto settings = plan_sign_in_settings();
    auto& state = sign_in_state();
    std::optional<Answerer> old;
    {
        std::lock_guard guard(state.mutex);
        if (state.generation.load() != generation) return;
        old = std::exchange(state.answerer, std::nullopt);
    }
    // The old answerer must release the port before the binding below can succeed.
    stop_loopback_answerer(std::move(old));

    // The engine may still hold the port for a moment after its container went.
    std::array<std::optional<net::Socket>, 2> bound;
    // Index 0 is IPv4 and 1 is IPv6. A family stays pending until it is bound or fails with
    // BindFailure::other, which is not retried.
    std::array<bool, 2> pending{true, true};
    const auto start = Clock::now();
    for (;;) {
        for (int i = 0; i < 2; ++i) {
            if (!pending[i]) continue;
            auto listener = net::listen_loopback(i == 1, settings.loopback_port);
            if (listener) {
                bound[i].emplace(std::move(*listener));
                pending[i] = false;
            } else if (listener.error() == net::BindFailure::other) {
                pending[i] = false;
            }
        }
        // Checked after the attempts, so each family is tried at least once. When the time is up,
        // one bound family is enough to go on with.
        if ((!pending[0] && !pending[1]) || Clock::now() - start >= settings.bind_retry) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto listeners = nonblocking_listeners(std::move(bound[0]), std::move(bound[1]));
    if (listeners.empty()) return;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    Answerer answerer{stop, std::thread(serve_loopback_callbacks, std::move(listeners), stop, ended)};
    {
        std::lock_guard guard(state.mutex);
        // Binding may have taken up to bind_retry without the lock, so the generation is compared
        // again in the same locked step that records the answerer. If it has changed, the thread
        // is stopped below and the port freed.
        if (state.generation.load() == generation) {
            state.answerer.emplace(std::move(answerer));
            return;
        }
    }
    stop_loopback_answerer(std::move(answerer));
}

std::uint64_t chatgpt_generation() {
    auto& state = sign_in_state();
    std::lock_guard guard(state.mutex);
    return state.generation.load();
}

bool loopback_answerer_running() {
    auto& state = sign_in_state();
    std::lock_guard guard(state.mutex);
    // Tells whether one is recorded: an answerer that ended by itself stays here until a reset or
    // a new start takes it out.
    return state.answerer.has_value();
}

std::vector<net::Socket> nonblocking_listeners(std::optional<net::Socket> ipv4, std::optional<net::Socket> ipv6) {
    std::vector<net::Socket> listeners;
    for (auto* listener : {&ipv4, &ipv6}) {
        if (!*listener) continue;
        // One thread polls both listeners in turn; a blocking accept on one would hold up the
        // other and the stop flag.
        if ((*listener)->set_nonblocking(true)) {
            listeners.push_back(std::move(**listener));
        } else {
            (*listener)->close();
        }
    }
    return listeners;
}

void serve_loopback_callbacks(std::vector<net::Socket> listeners, std::shared_ptr<std::atomic<bool>> stop, bool ended) {
    const auto deadline = Clock::now() + plan_sign_in_settings().answerer_life;
    while (!stop->load() && Clock::now() < deadline) {
        bool accepted = false;
        for (auto& listener : listeners) {
            net::Socket connection = net::try_accept(listener);
            if (!connection.valid()) continue;
            accepted = true;
            if (!answer_loopback_request(std::move(connection), ended)) return;
            // Goes back to the loop condition after each connection, so stop and deadline are
            // checked between requests. The sleep is skipped then, and a waiting connection is
            // taken at once.
            break;
        }
        if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace zephlin::providers
