#pragma once
// The container engine and the endpoint through which it is reached.
//
// `Engine` is written and read as its lower-case name, `docker` or `podman`, compared exactly
// (`Docker` is refused). `ContainerRuntime` is a plain value that callers copy freely and hand
// unchanged to every engine operation; the endpoint selector is its last field, so code that builds
// one names its fields (`ContainerRuntime{.engine = Engine::podman, .connection = "zephlin"}`).
// Only `engine` and `connection` are ever written as JSON (the `address` of an engine status); the
// selector never leaves the process that resolved it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/json/writer.h"

namespace zephlin::engine {

enum class Engine { docker, podman };

std::string_view engine_name(Engine engine);
// From a string or a single-key object with null, as every enumeration of the program.
std::expected<Engine, std::string> read_engine(const nlohmann::json& value);
std::expected<Engine, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Engine>);
// Writes the name as a JSON string.
void write_json(json::JsonWriter& writer, Engine engine);

// How a runtime names its endpoint: a Docker context (`--context`), a Docker daemon address
// (`--host`) or a Podman service address (`--url`).
struct EndpointSelector {
    enum class Kind { docker_context, docker_host, podman_url };
    Kind kind = Kind::docker_context;
    std::string value;

    bool operator==(const EndpointSelector&) const = default;
};

// The global flag of a selector kind: "--context", "--host" or "--url".
std::string_view selector_flag(EndpointSelector::Kind kind);

struct ContainerRuntime {
    Engine engine = Engine::docker;
    // A named Podman connection, when one is used.
    std::optional<std::string> connection;
    // Absent: the engine's own default endpoint. Never written as JSON.
    std::optional<EndpointSelector> selector;

    bool operator==(const ContainerRuntime&) const = default;
};

// Neither a selector nor (for Podman) a connection: commands go to the engine's default endpoint.
bool is_unresolved(const ContainerRuntime& runtime);

// {"engine":"podman","connection":null}: `connection` is null when absent.
void write_json(json::JsonWriter& writer, const ContainerRuntime& runtime);

}  // namespace zephlin::engine
