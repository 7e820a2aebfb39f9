#include "state/desktop_log.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

namespace zephlin::state {
namespace {

constexpr std::uintmax_t kRotateAbove = 524'288;

thread_local std::uint64_t speech_session = 0;

std::mutex& log_lock() {
    static std::mutex lock;
    return lock;
}

std::uint64_t unix_milliseconds() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::optional<std::filesystem::path> local_app_data() {
#ifdef _WIN32
    const wchar_t* value = _wgetenv(L"LOCALAPPDATA");
#else
    const char* value = std::getenv("LOCALAPPDATA");
#endif
    // An empty value would put the log in whatever the current folder happens to be.
    if (value == nullptr || *value == 0) return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> locate_speech_log() {
    auto base = local_app_data();
    if (!base) return std::nullopt;
    return *base / "Zephlin" / "Logs" / "speech.log";
}

void set_speech_session_for_thread(std::uint64_t session) { speech_session = session; }
std::uint64_t current_speech_session() { return speech_session; }

void append_desktop_log(std::string_view message) noexcept {
    try {
        auto path = locate_speech_log();
        if (!path) return;
        // The line is made before the lock so the lock covers only the file's own steps.
        std::string line = fmt::format("{} session={} ", unix_milliseconds(), speech_session);
        line.append(message);
        line += '\n';

        std::lock_guard guard(log_lock());
        std::error_code ec;
        std::filesystem::create_directories(path->parent_path(), ec);
        auto size = std::filesystem::file_size(*path, ec);
        if (!ec && size > kRotateAbove) {
            auto rotated = *path;
            rotated.replace_extension(".log.1");
            std::filesystem::rename(*path, rotated, ec);
        }
        std::ofstream out(*path, std::ios::binary | std::ios::app);
        if (!out) return;
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
    } catch (...) {
        // Out of memory or a lock that cannot be taken: the line is lost, the caller goes on.
    }
}

}  // namespace zephlin::state
