/*
 * Holds two process-wide paths, each in a mutex-guarded slot that keeps the first value it is
 * given, and builds the engine's folder paths. A reader that runs before start-up has filled a
 * slot gets none, so the setters belong ahead of the first engine command.
 */
#include "engine/engine_settings.h"

#include <mutex>

namespace zephlin::engine {
namespace {

struct OnceSetting {
    std::mutex mutex;
    std::optional<std::filesystem::path> value;

    void set(std::filesystem::path dir) {
        std::lock_guard lock(mutex);
        // An empty path fills the slot too, because the test is for presence and not for content.
        if (!value) value = std::move(dir);
    }
    std::optional<std::filesystem::path> get() {
        std::lock_guard lock(mutex);
        return value;
    }
};

OnceSetting& bin_dir() {
    // Built on first use, which the language makes safe when several threads arrive together.
    static OnceSetting setting;
    return setting;
}

OnceSetting& config_dir() {
    static OnceSetting setting;
    return setting;
}

}  // namespace

void set_engine_bin_dir(std::filesystem::path dir) { bin_dir().set(std::move(dir)); }
void set_docker_config_dir(std::filesystem::path dir) { config_dir().set(std::move(dir)); }
std::optional<std::filesystem::path> engine_bin_dir_setting() { return bin_dir().get(); }
std::optional<std::filesystem::path> docker_config_dir_setting() { return config_dir().get(); }

std::filesystem::path engine_dir(const std::filesystem::path& folder) { return folder / "zephlin-engine"; }
std::filesystem::path engine_bin_dir(const std::filesystem::path& engine_folder) { return engine_folder / "bin"; }

}  // namespace zephlin::engine
