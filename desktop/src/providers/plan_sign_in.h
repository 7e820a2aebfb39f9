#pragma once
// The plan sign-ins (a Claude plan, a ChatGPT plan): the vendor's own sign-in runs inside a
// container of the harness image, and this program reads its output.
//
// Claude: the vendor's tool runs `setup-token` attached to a pseudo-terminal of 48 by 200. Its
// screen (everything printed, escapes included) grows behind a lock, fed by a reader thread. The
// begin half waits about 90 s for the sign-in link, the finish half about 600 s for the code prompt,
// types the code and waits 120 s for the token. The tool's cursor-position query (ESC [6n) is
// answered once per sign-in with row 1, column 1. The container is named
// "zephlin-claude-sign-in-<pid>-<n>" and removed with `rm -f` whenever the sign-in ends, so no
// attached container is left waiting for input.
//
// `fail_plan_sign_in` writes the whole screen to the file named by ZEPHLIN_SIGNIN_TRANSCRIPT when
// it is set (created user-only: it holds the pasted code), then stops the tool.
//
// Every routine here blocks; run them on the blocking pool.

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "platform/pty/pty.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::providers {

// Values fixed in production, replaced by tests.
struct PlanSignInSettings {
    // The fixed start of the vendor's long-lived tokens (build setting ZEPHLIN_CLAUDE_TOKEN_PREFIX).
    std::string claude_token_prefix;
    // The only host whose https sign-in link is handed to the browser (ZEPHLIN_CLAUDE_AUTHORIZE_HOST).
    std::string claude_authorize_host;
    // "https://" + host + "/oauth/authorize" (host: ZEPHLIN_CHATGPT_AUTHORIZE_HOST).
    std::string chatgpt_authorize_prefix;
    std::uint16_t loopback_port = 1455;
    std::uint16_t relay_port = 1456;
    std::chrono::milliseconds link_wait = std::chrono::seconds(90);
    std::chrono::milliseconds prompt_wait = std::chrono::seconds(600);
    std::chrono::milliseconds token_wait = std::chrono::seconds(120);
    std::chrono::milliseconds store_wait = std::chrono::seconds(600);
    std::chrono::milliseconds answerer_life = std::chrono::seconds(900);
    std::chrono::milliseconds poll = std::chrono::milliseconds(200);
    std::chrono::milliseconds grace = std::chrono::milliseconds(150);
    std::chrono::milliseconds bind_retry = std::chrono::seconds(3);
};

PlanSignInSettings plan_sign_in_settings();
// None: the production values again.
void set_plan_sign_in_settings_for_testing(std::optional<PlanSignInSettings> settings);

// A text that a reader thread appends to and a sign-in reads. `broken` is set when a reader failed
// while holding the lock; the waits then skip the search.
struct SharedText {
    std::mutex mutex;
    std::string text;
    bool broken = false;
};

// Reads the pipe in pieces of up to 8,192 bytes, each made valid UTF-8 by itself, appended under
// the lock; returns at the end of the stream, a read error or a broken lock.
void pump_pipe_output(pty::Reader& pipe, SharedText& shared);
// The Claude reader thread's body: `pump_pipe_output` on the terminal, then the terminal's reader
// is closed.
void pump_terminal_output(pty::Reader reader, std::shared_ptr<SharedText> screen);
// The ChatGPT relay's pipe readers: `pump_pipe_output`, then the pipe is closed.
void pump_relay_pipe(pty::Reader pipe, std::shared_ptr<SharedText> output);

struct PlanSignInTarget {
    engine::ContainerRuntime runtime;
    std::string image;
};

// The installation is ready and the engine has the harness image of `service`.
std::expected<PlanSignInTarget, commands::Problem> prepare_plan_sign_in(const std::filesystem::path& root,
                                                                        std::string_view service);

inline constexpr std::string_view claude_service = "agent-claude-sdk";
inline constexpr std::string_view chatgpt_service = "agent-langgraph-agui";

struct ClaudeSignIn {
    engine::ContainerRuntime runtime;
    std::string container;
    std::optional<pty::Child> process;
    std::optional<pty::Writer> writer;
    std::shared_ptr<SharedText> screen;
    std::optional<pty::Terminal> terminal;
    bool answered = false;
    bool removed = false;

    ClaudeSignIn() = default;
    ClaudeSignIn(const ClaudeSignIn&) = delete;
    ClaudeSignIn& operator=(const ClaudeSignIn&) = delete;
    // Discarding a sign-in stops its tool and removes its container.
    ~ClaudeSignIn();
};

struct ClaudeBegun {
    std::shared_ptr<ClaudeSignIn> sign_in;
    std::string link;
};

// The tool's command line: the engine's executable and endpoint flags, then run --pull=never
// --rm -i -t --name NAME IMAGE TOOL setup-token.
std::vector<std::string> claude_command_line(const engine::ContainerRuntime& runtime, std::string_view image,
                                             std::string_view container);

std::expected<ClaudeBegun, std::string> begin_claude_plan_sign_in(const engine::ContainerRuntime& runtime,
                                                                  std::string_view image);
std::expected<std::string, std::string> finish_claude_plan_sign_in(std::shared_ptr<ClaudeSignIn> sign_in,
                                                                   std::string_view code);

enum class ScreenKind { token, refused, nothing };
struct ScreenOutcome {
    ScreenKind kind = ScreenKind::nothing;
    std::string token;
};
ScreenOutcome wait_terminal_screen(ClaudeSignIn& sign_in);
std::string fail_plan_sign_in(ClaudeSignIn& sign_in, std::string message);

// Whether the link may be handed to the system's opener: https on the configured host.
bool claude_link_may_open(std::string_view link);

// `rm -f NAME` on the engine, waited for at most 20 s; its outcome is not looked at.
void remove_sign_in_container(const engine::ContainerRuntime& runtime, const std::string& name);

}  // namespace zephlin::providers
