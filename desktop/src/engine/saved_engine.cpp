/*
 * Saves and reads the one-key JSON record of an installation root's engine. Saving builds the text
 * in memory before the file is touched; reading passes the bytes through a shape built once and
 * shared by later calls. Reading turns every failure into nullopt, so a caller cannot tell a
 * missing record from a damaged one.
 */
#include "engine/saved_engine.h"

#include "platform/fs/fs.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace zephlin::engine {
namespace {

// The record is a few dozen bytes; anything near this is not one.
constexpr std::uint64_t max_record_bytes = 1024 * 1024;

struct SavedEngine {
    // Only a starting value: `engine` is a required key, so `{}` fails to read instead of passing
    // as docker.
    Engine engine = Engine::docker;
};

const auto& saved_engine_shape() {
    static const auto shape = json::record_shape<SavedEngine>("SavedEngine", json::UnknownKeys::skip,
                                                              json::required("engine", &SavedEngine::engine));
    return shape;
}

}  // namespace

std::expected<void, std::string> save_engine_record(const std::filesystem::path& root, Engine engine) {
    std::string out;
    json::JsonWriter writer(out);
    writer.begin_object();
    writer.key("engine");
    write_json(writer, engine);
    writer.end_object();
    return fs::write_file_via_sibling(root / engine_record_file_name, out, ".tmp");
}

std::optional<Engine> read_saved_engine(const std::filesystem::path& root) {
    auto bytes = fs::read_file(root / engine_record_file_name, max_record_bytes);
    if (!bytes) return std::nullopt;
    auto record = saved_engine_shape().read_text(*bytes);
    if (!record) return std::nullopt;
    return record->engine;
}

}  // namespace zephlin::engine
