#pragma once
// Turning an engine endpoint nobody chose yet into a definite one.
//
// `resolve_engine_endpoint` (runtime):
// - a runtime with a selector, or a Podman runtime with a connection, comes back unchanged and runs
//   nothing;
// - Podman: `CONTAINER_CONNECTION` (set, valid UTF-8, not empty; used untrimmed) becomes the
//   connection; else `CONTAINER_HOST` becomes a `--url` selector after `check_endpoint_url`; else
//   the default connection that `podman system connection list` names;
// - Docker: `DOCKER_CONTEXT` becomes a context selector (`docker_context_selector`); else
//   `DOCKER_HOST` a `--host` selector after `check_endpoint_url`; else `docker context show`
//   through `docker_context_selector`. A Docker runtime keeps its connection field unchanged.
// The queries run against the engine's default endpoint, within the probe time limit, and may
// block: call this from blocking work only. Failures are whole sentences for the user (below).
//
// `check_endpoint_url`: the text parsed as an absolute URL. Unparsable: "Use a named container
// context or connection for this endpoint."; a password, a query or a fragment: "Use a named
// container context or connection; credentials cannot be retained in an endpoint selector." (a user
// name alone is fine). Otherwise the text itself, unchanged.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/engine_runtime.h"
#include "engine/command.h"

namespace zephlin::engine {

std::expected<ContainerRuntime, std::string> resolve_engine_endpoint(const ContainerRuntime& runtime,
                                                                     const EngineHost& host = EngineHost::current());

std::expected<std::string, std::string> check_endpoint_url(std::string_view text);

// One selector line from the engine: the command's standard output, split into lines, trimmed,
// blank ones dropped; exactly one must be left.
std::expected<std::string, std::string> read_engine_selector(const ContainerRuntime& runtime,
                                                             std::vector<std::string> arguments,
                                                             const EngineHost& host = EngineHost::current());

// `default` (exactly) becomes the daemon address of that context (`--host`); any other name a
// context selector, without running anything.
std::expected<EndpointSelector, std::string> docker_context_selector(const ContainerRuntime& runtime,
                                                                     const std::string& name,
                                                                     const EngineHost& host = EngineHost::current());

}  // namespace zephlin::engine
