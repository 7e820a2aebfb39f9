#pragma once
// The ChatGPT plan sign-in: a container of the harness image runs the relay script, whose login
// function prints the authorization link and, once the browser came back, the token store.
//
// Contract:
// - One process-wide `ChatGptSignInState` behind one lock: the generation counter (only grows;
//   every begin, every quit and every cancel that finds a container advance it), the container
//   last started, and the loopback answerer. A starting sign-in is accepted only while its
//   generation is still the current one; an answerer is kept only for the current one.
// - Lock order: the `Shell` sign-in slot before the state lock; the state lock is never held across
//   an engine command, a wait, or the stopping of an answerer.
// - A sign-in ends once (`end_chatgpt_sign_in`): container removed with `rm -f`, engine client
//   killed and reaped, the recorded container cleared.
// - After a sign-in ended under the current generation, this program answers the loopback port
//   itself for a while (signed in, or ended), so a late visit of the callback page gets a page.
// - The token store never appears in a `Problem`: store lines are cut out of every detail.

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "platform/net/tcp.h"
#include "platform/pty/pty.h"
#include "providers/plan_sign_in.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zephlin::providers {

struct ChatGptSignIn {
    std::optional<pty::Child> process;
    engine::ContainerRuntime runtime;
    std::string container;
    std::shared_ptr<SharedText> output;
    std::uint64_t generation = 0;
    bool stopped = false;

    ChatGptSignIn() = default;
    ChatGptSignIn(const ChatGptSignIn&) = delete;
    ChatGptSignIn& operator=(const ChatGptSignIn&) = delete;
    ~ChatGptSignIn();
};

struct ChatGptBegun {
    std::shared_ptr<ChatGptSignIn> sign_in;
    std::string link;
};

// The engine's executable and endpoint flags, run --pull=never --rm --name NAME, one -p per
// loopback address (127.0.0.1, and [::1] with Docker), IMAGE python -u -c SCRIPT.
std::vector<std::string> chatgpt_command_line(const engine::ContainerRuntime& runtime, std::string_view image,
                                              std::string_view container, std::string_view script);

std::expected<ChatGptBegun, commands::Problem> begin_chatgpt_plan_sign_in(const engine::ContainerRuntime& runtime,
                                                                          std::string_view image);
std::expected<std::string, std::string> finish_chatgpt_plan_sign_in(std::shared_ptr<ChatGptSignIn> sign_in);
void cancel_chatgpt_plan_sign_in();
void end_chatgpt_sign_in(ChatGptSignIn& sign_in);
// Advances the generation, stops the answerer and removes the recorded container; the new
// generation.
std::uint64_t reset_chatgpt_sign_in();
// The quit's clean-up.
void stop_chatgpt_sign_in();

// The loopback answerer for `generation` (nothing when it is no longer current).
void start_loopback_answerer(std::uint64_t generation, bool ended);

// For tests: the current generation and whether an answerer is recorded.
std::uint64_t chatgpt_generation();
bool loopback_answerer_running();

// Each present listener switched to non-blocking mode, IPv4 first; one that refuses is closed.
std::vector<net::Socket> nonblocking_listeners(std::optional<net::Socket> ipv4, std::optional<net::Socket> ipv6);
// The answerer thread's body: until `stop`, the lifetime, or a "/cancel".
void serve_loopback_callbacks(std::vector<net::Socket> listeners, std::shared_ptr<std::atomic<bool>> stop, bool ended);

}  // namespace zephlin::providers
