#pragma once
// The failure of a host operation, shared by everything that carries one out: the path rules, the
// allow list, the approvers and the sandbox runner. The kind decides which text a Bot is finally
// shown (the host operations map it); the text is the precise cause, for the diagnostic line.

#include <string>

namespace zephlin::host {

// In this order: host access not set up, the sandbox runner or its output, the connection to the
// local server, a refusal (grant, path, expiry, cancel, policy, approval), a local file failure.
enum class HostFailureKind { NotConfigured, Sandbox, Connection, Refused, File };

// What went wrong in the sandbox, so the text a Bot is shown never depends on what the Bot's own
// command printed.
enum class SandboxFault { none, timed_out, output_limit, exit_code, engine };

struct HostFailure {
    HostFailureKind kind = HostFailureKind::Refused;
    std::string text;
    SandboxFault fault = SandboxFault::none;

    bool operator==(const HostFailure&) const = default;
};

}  // namespace zephlin::host
