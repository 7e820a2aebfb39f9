/*
 * Runs one shell command in a container of its own, with a granted folder mounted at /approved,
 * and returns the command's output or a typed failure. A run takes a hold on the folder, creates
 * the container, registers it in the shared state, writes a one-time check file into the held
 * folder, starts the container attached, then removes it and drops the registration. The effect
 * lock covers creation and registration but not the run, and the state lock is taken only for
 * brief access to the shared state. Failures carry a fault kind that later steps test, so their
 * texts and faults form part of the control flow.
 */
#include "host/sandbox.h"

#include "engine/command.h"
#include "engine/command_output.h"
#include "host/host_paths.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/held_folder.h"
#include "platform/text/utf8.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <utility>


namespace zephlin::host {
namespace {

// The fault defaults to engine, so a caller passes one only for a timeout, an output limit or a
// nonzero exit.
HostFailure sandbox_failure(std::string text, SandboxFault fault = SandboxFault::engine) {
    return {HostFailureKind::Sandbox, std::move(text), fault};
}

std::string output_exceeded_text(std::size_t limit) {
    return "Host operation output exceeded " + std::to_string(limit) + " bytes.";
}

// The attached run of a registered container: its output text, or why it failed.
std::expected<std::string, HostFailure> run_sandbox_container(const HostAccess& access, const std::string& name,
                                                              const std::string& input) {
    const auto limit = access.config.output_limit;
    std::vector<std::string> arguments = {"start", "-a"};
    if (!input.empty()) arguments.push_back("-i");
    arguments.push_back(name);
    auto command = engine::engine_command(access.config.runtime, std::move(arguments));
    if (!input.empty()) command.stdin_bytes = input;
    // One byte past the limit is enough to know it was passed; the rest is read and dropped, so a
    // chatty command cannot stall on a full pipe.
    command.out_cap = limit + 1;
    command.err_cap = limit + 1;
    // The outer limit must outlast the one inside the container. With a limit of 30 s, the inner
    // timeout sends TERM at 30 s and KILL at 31 s, and this one ends the engine client at 32 s.
    command.time_limit = access.config.operation_time_limit + std::chrono::seconds(2);
    auto ran = process::run(command);
    if (!ran) return std::unexpected(sandbox_failure("Could not start host container: " + ran.error()));
    // Ending the client need not end the container, so it is removed by force here. The result can
    // be ignored because run_in_sandbox removes it again and an absent container counts as
    // removed.
    if (ran->timed_out) {
        (void)remove_host_container(access, name);
        return std::unexpected(sandbox_failure(std::string(sandbox_timed_out_text), SandboxFault::timed_out));
    }
    // Each stream is held to the limit by itself first. With a limit of 100, exactly 100 bytes
    // pass and the 101st fails. The joined text, stdout before stderr, then meets the same limit
    // in decode_host_output.
    if (ran->out_truncated || ran->err_truncated || ran->out.size() > limit || ran->err.size() > limit)
        return std::unexpected(sandbox_failure(output_exceeded_text(limit), SandboxFault::output_limit));
    auto decoded = decode_host_output(ran->out + ran->err, limit);
    if (!decoded) {
        auto failure = decoded.error();
        // The decoder's failure is told apart by its text: invalid UTF-8 is filed as an engine
        // fault, anything else as the output limit.
        failure.fault = failure.text == output_not_utf8_text ? SandboxFault::engine : SandboxFault::output_limit;
        return std::unexpected(std::move(failure));
    }
    if (ran->status.success()) return std::move(*decoded);
    // The exit code comes from the engine's record of the container, not from the client's own
    // status. This needs the container to exist still, so its removal is left to the caller.
    auto inspected = run_engine_command(access, {"inspect", "-f", "{{.State.ExitCode}}", name});
    if (!inspected) return std::unexpected(inspected.error());
    const auto code = std::string(text::trim_white_space(text::to_valid_utf8(inspected->out)));
    // is_grant_mismatch matches this wording, so the two must change together.
    return std::unexpected(
        sandbox_failure("Host operation exited with code " + code + ": " + *decoded, SandboxFault::exit_code));
}

// The file through which the container's first step tells that /approved is the granted folder:
// made through the hold on the root just before the start, read back inside, removed after. Inode
// numbers do not survive every engine's file sharing (the Podman machine's on Windows); a file's
// content does.
struct GrantCheck {
    std::string name;
    std::string token;
};

constexpr std::string_view grant_mismatch_text = "zephlin: /approved is not the granted folder";
constexpr int grant_mismatch_status = 86;

// Both parts are fresh for each run: 8 random bytes give a 16-digit hex name suffix and 16 bytes a
// 32-digit token.
std::expected<GrantCheck, HostFailure> new_grant_check() {
    auto number = crypto::random_bytes(8);
    auto token = crypto::random_bytes(16);
    if (!number || !token) return std::unexpected(sandbox_failure("Could not make the grant check: no randomness"));
    return GrantCheck{.name = std::string(grant_check_prefix) + crypto::to_hex(*number), .token = crypto::to_hex(*token)};
}

// The container's first step, on a line of its own before the command: the check file must hold
// the token, or nothing of the command runs. A writable mount lets the step remove the file, so
// the command never sees it.
std::string grant_check_step(const GrantCheck& check, bool writable) {
    const auto file = shell_quote(std::string(sandbox_root) + "/" + check.name);
    // A missing or unreadable file makes cat yield an empty string, which differs from the token
    // and so ends in the mismatch exit. Both the path and the token are quoted for the shell.
    std::string step = "[ \"$(cat -- " + file + " 2>/dev/null)\" = " + shell_quote(check.token) + " ] || { echo " +
                       shell_quote(grant_mismatch_text) + " >&2; exit " + std::to_string(grant_mismatch_status) +
                       "; }";
    if (writable) step += "; rm -f -- " + file + " 2>/dev/null || true";
    return step + "\n";
}

// The step's own ending; whatever a login shell's profile printed before it may come first.
bool is_grant_mismatch(const HostFailure& failure) {
    // The exit code alone proves nothing, since a command may exit with 86 itself, so the message
    // must also close the text. It does when the step fails, because stderr is appended after
    // stdout and echo adds the final newline.
    return failure.fault == SandboxFault::exit_code &&
           failure.text.starts_with("Host operation exited with code " + std::to_string(grant_mismatch_status) + ": ") &&
           failure.text.ends_with(std::string(grant_mismatch_text) + "\n");
}

}  // namespace

// Strips the prefix that run_engine_command adds, so a caller can put its own in front without
// stacking two. Text without that prefix comes back unchanged.
std::string engine_error_cause(const HostFailure& failure) {
    constexpr std::string_view prefix = "Could not run container engine: ";
    return failure.text.starts_with(prefix) ? failure.text.substr(prefix.size()) : failure.text;
}

// Keeps up to 32 characters of the key and turns each one that is not an ASCII letter or digit
// into a single dash. For example, "job_7é" with pid 42 gives "zephlin-host-job-7--42".
std::string sandbox_container_name(std::string_view run_key, std::uint64_t pid) {
    std::string part;
    std::size_t count = 0;
    // The count is of decoded characters while the position moves in bytes, so a multi-byte
    // character costs one place and yields one dash.
    for (std::size_t at = 0; at < run_key.size() && count < 32; ++count) {
        const auto decoded = text::decode_at(run_key, at);
        const char c = run_key[at];
        const bool ascii_alnum =
            decoded.length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
        part += ascii_alnum ? run_key[at] : '-';
        at += decoded.length;
    }
    return "zephlin-host-" + part + "-" + std::to_string(pid);
}

// Order matters in this list: what stands before the image name is read by the engine, and what
// follows it is passed to the /usr/bin/env entrypoint.
std::vector<std::string> sandbox_create_arguments(const HostAccess& access, const std::string& name,
                                                  const HostGrant& grant, bool writable, const std::string& command) {
    const auto& config = access.config;
    const bool podman = config.runtime.engine == engine::Engine::podman;
    // The image is never pulled, so it must already be present locally. Stdin is kept open at
    // creation so that a later start with -i can feed it.
    std::vector<std::string> arguments = {"create", "--name", name, "--pull", "never", "--network", "none",
                                          "--read-only", "--interactive"};
    if (podman) {
        // No owner is given here, so mode 1777 is what lets user 1000 write. Podman would
        // otherwise add writable tmpfs mounts of its own to a read-only container; the last option
        // turns that off.
        arguments.insert(arguments.end(), {"--tmpfs", "/tmp:rw,nosuid,nodev,noexec,size=64m,mode=1777", "--tmpfs",
                                           "/workspace:rw,nosuid,nodev,exec,size=128m,mode=1777",
                                           "--read-only-tmpfs=false"});
    } else {
        // Mode 700 admits only the owner, so uid and gid must match the --user value below.
        arguments.insert(arguments.end(),
                         {"--tmpfs", "/tmp:rw,nosuid,nodev,noexec,size=64m,uid=1000,gid=1000,mode=700", "--tmpfs",
                          "/workspace:rw,nosuid,nodev,exec,size=128m,uid=1000,gid=1000,mode=700"});
    }
    // The grant's root is canonical and was checked when granted to hold none of the characters
    // that would end the path inside this option.
    arguments.insert(arguments.end(),
                     {"--mount", "type=bind,src=" + host_path_text(grant.root) + ",dst=" + std::string(sandbox_root) +
                                     (writable ? "" : ",readonly") + "," +
                                     (podman ? "bind-nonrecursive=true" : "bind-recursive=disabled")});
    // Whole seconds are cut, not rounded: 1500 ms gives 1. A limit of 400 ms would give 0, which
    // switches the timeout command off, hence the floor of 1.
    const auto seconds = std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::seconds>(config.operation_time_limit).count());
    // env -i drops the image's environment, leaving PATH and HOME as set here. HOME points at the
    // writable tmpfs because the root filesystem is read-only. The command is one argument to sh
    // -lc and needs no further quoting.
    arguments.insert(arguments.end(),
                     {"--user", "1000:1000", "--workdir", "/workspace", "--cap-drop", "ALL", "--security-opt",
                      "no-new-privileges=true", "--pids-limit", config.process_limit, "--memory", config.memory_limit,
                      "--cpus", config.cpu_limit, "--label", "zephlin.host-access=true", "--label",
                      std::string(instance_label) + access.instance_id, "--entrypoint", "/usr/bin/env",
                      config.sandbox_image, "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/workspace", "timeout",
                      "--signal=TERM", "--kill-after=1s", std::to_string(seconds) + "s", "sh", "-lc", command});
    return arguments;
}

// A nonzero exit of the engine is returned as ordinary output, so callers must test the status
// themselves. Only a failed launch or a timeout becomes a failure here.
std::expected<process::Output, HostFailure> run_engine_command(const HostAccess& access,
                                                               std::vector<std::string> arguments) {
    // Watched: these run under the instance's effect lock, and a stop's removal under the lifecycle
    // lock too, so a frozen engine must end them instead of holding every stop and start for good.
    auto command = engine::engine_command(access.config.runtime, std::move(arguments));
    auto ran = engine::run_watched_command(std::move(command), access.config.runtime, engine::probe_time_limit());
    if (!ran) return std::unexpected(sandbox_failure("Could not run container engine: " + ran.error()));
    if (ran->timed_out)
        return std::unexpected(
            sandbox_failure("Could not run container engine: " + std::string(engine::engine_stopped_answering_sentence)));
    return std::move(*ran);
}

// Can be repeated: a container that is already gone counts as removed, which lets the timeout path
// and the normal ending both call it.
std::expected<void, HostFailure> remove_host_container(const HostAccess& access, const std::string& name) {
    auto removed = run_engine_command(access, {"rm", "-f", name});
    if (!removed) return std::unexpected(removed.error());
    if (removed->status.success()) return {};
    const auto cleaned = engine::clean_command_output(removed->err);
    std::string lower = cleaned;
    // Lowercased so that the match ignores case. The lambda takes unsigned char because tolower is
    // undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The engines word this differently: Docker says "No such container", Podman "no container
    // with name or ID".
    if (lower.find("no such container") != std::string::npos ||
        lower.find("no container with name") != std::string::npos)
        return {};
    return std::unexpected(sandbox_failure("Could not remove host container: " + cleaned));
}

std::expected<std::string, HostFailure> run_in_sandbox(HostAccess& access, const std::string& run_key,
                                                       const HostGrant& grant, bool writable,
                                                       const std::string& command, const std::string& input) {
    // The hold stays in this scope until the inner call returns, so it spans the whole run.
    auto root = hold_grant_root(grant.root);
    if (!root) return std::unexpected(root.error());
    return run_in_sandbox(access, run_key, grant, *root, writable, command, input);
}

std::expected<std::string, HostFailure> run_in_sandbox(HostAccess& access, const std::string& run_key,
                                                       const HostGrant& grant, const fs::HeldFolder& root,
                                                       bool writable, const std::string& command,
                                                       const std::string& input) {
    const auto name = sandbox_container_name(run_key, host_process_id());
    // Made before anything is created, so a failure leaves nothing to clean up. The token must be
    // known by then because the command text is fixed when the container is created.
    auto check = new_grant_check();
    if (!check) return std::unexpected(check.error());
    {
        // Held until the container is registered or removed again, so another holder of this lock
        // does not find one that was created but not yet recorded. It is released before the
        // start, so a long command does not block other engine work.
        std::lock_guard effect(access.effect_lock);
        auto image = run_engine_command(access, {"image", "inspect", access.config.sandbox_image});
        if (!image) {
            return std::unexpected(sandbox_failure("Could not inspect host image: " + engine_error_cause(image.error())));
        }
        if (!image->status.success())
            return std::unexpected(
                sandbox_failure("Required host sandbox image is unavailable: " + access.config.sandbox_image));
        auto created = run_engine_command(
            access, sandbox_create_arguments(access, name, grant, writable, grant_check_step(*check, writable) + command));
        if (!created) {
            return std::unexpected(sandbox_failure("Could not create host container: " + engine_error_cause(created.error())));
        }
        if (!created->status.success())
            return std::unexpected(
                sandbox_failure("Could not create host container: " + engine::clean_command_output(created->err)));
        bool refused = false;
        {
            // The grant passed in may be out of date, so the live state is read again. Testing and
            // registering under one lock keeps a stop or revocation from slipping in between.
            std::lock_guard lock(access.state_lock);
            auto found = access.state.grants.find(grant.grant_id);
            refused = access.state.stopped || found == access.state.grants.end() || found->second.revoked;
            if (!refused)
                access.state.containers.insert_or_assign(
                    run_key, SandboxContainer{.name = name,
                                              .operation_id = run_key,
                                              .actor_id = grant.actor_id,
                                              .grant_id = grant.grant_id});
        }
        // Removal waits until the state lock is released, because it calls the engine and may take
        // long.
        if (refused) {
            (void)remove_host_container(access, name);
            return std::unexpected(HostFailure{HostFailureKind::Refused, std::string(stopped_before_start_text)});
        }
    }
    // Made in the held folder itself, whatever its name leads to by now; the engine mounts the name
    // at the start, and only the folder that holds this file passes the container's first step.
    std::expected<std::string, HostFailure> result;
    // A failure here is stored, not returned, so that the container created above is still removed
    // below.
    if (auto made = fs::create_new_file(root, check->name, check->token); !made) {
        result = std::unexpected(sandbox_failure("Could not make the grant check: " + made.error()));
    } else {
        // The file must exist before the start, since the first step reads it at once. It is
        // removed from this side too because a read-only mount keeps the step from doing so; it
        // may already be gone, so the result is ignored.
        result = run_sandbox_container(access, name, input);
        (void)fs::remove_entry(root, check->name);
        // A failed check is reported as a refusal over an escaped path, not as a command that
        // exited with 86.
        if (!result && is_grant_mismatch(result.error()))
            result = std::unexpected(HostFailure{HostFailureKind::Refused, std::string(path_escaped_text)});
    }
    // A failed removal outranks the command's result, even a successful one. Returning here also
    // keeps the registration, so the state still names a container that may exist.
    if (auto removed = remove_host_container(access, name); !removed) return std::unexpected(removed.error());
    {
        std::lock_guard lock(access.state_lock);
        access.state.containers.erase(run_key);
    }
    return result;
}

}  // namespace zephlin::host
