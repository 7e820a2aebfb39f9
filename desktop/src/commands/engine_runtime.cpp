/*
 * Converts engines to their JSON names and back, and tells which runtimes name no endpoint.
 * Writing and reading share one name table, so a new engine needs an entry there before either
 * direction knows it.
 */
#include "commands/engine_runtime.h"

#include "platform/json/reader.h"

namespace zephlin::engine {

namespace {
constexpr json::EnumName<Engine> engine_names[] = {{"docker", Engine::docker}, {"podman", Engine::podman}};
}  // namespace

std::string_view engine_name(Engine engine) { return json::enum_name<Engine>(engine, engine_names); }

std::expected<Engine, std::string> read_engine(const nlohmann::json& value) {
    return json::read_enum<Engine>(value, engine_names);
}

std::expected<Engine, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Engine>) {
    return read_engine(value);
}

std::string_view selector_flag(EndpointSelector::Kind kind) {
    switch (kind) {
        case EndpointSelector::Kind::docker_host: return "--host";
        case EndpointSelector::Kind::podman_url: return "--url";
        case EndpointSelector::Kind::docker_context: break;
    }
    // The context kind leaves the switch by break and gets its flag here, as would a value outside
    // the enumeration.
    return "--context";
}

// A selector settles it for either engine. A connection counts only for Podman: Docker with a
// connection but no selector is still unresolved.
bool is_unresolved(const ContainerRuntime& runtime) {
    if (runtime.selector) return false;
    return runtime.engine == Engine::docker || !runtime.connection;
}

void write_json(json::JsonWriter& writer, Engine engine) { writer.string(engine_name(engine)); }

void write_json(json::JsonWriter& writer, const ContainerRuntime& runtime) {
    writer.begin_object();
    writer.key("engine");
    writer.write_value(runtime.engine);
    writer.field_or_null("connection", runtime.connection);
    writer.end_object();
}

}  // namespace zephlin::engine
