#include "stack/env_file.h"

#include "platform/text/utf8.h"

#include "platform/fs/fs.h"
#include "platform/fs/paths.h"
#include "stack/secrets.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zephlin::stack {
namespace {

// A `.env` is a small text file; anything far larger is not one.
constexpr std::uint64_t max_env_bytes = 16 * 1024 * 1024;

}  // namespace

namespace {

// The lines of a text without their line breaks (a carriage return before the feed belongs to the
// break); a final feed does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

struct Setting {
    std::string_view key;
    std::string_view value;
};

// A setting line by the reading rules, or none for empty lines, comments and lines without `=`.
std::optional<Setting> setting_of(std::string_view raw_line) {
    const auto line = fs::trim_folder_text(raw_line);
    if (line.empty() || line.front() == '#') return std::nullopt;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return Setting{fs::trim_folder_text(line.substr(0, eq)), fs::trim_folder_text(line.substr(eq + 1))};
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

IoError read_failure(const fs::ReadError& error) {
    return IoError{error.kind == fs::ReadErrorKind::not_found ? IoErrorKind::not_found : IoErrorKind::other,
                   error.message};
}

// Editors on Windows save UTF-8 with a byte-order mark; left on, it would be part of the first key.
std::string_view without_byte_order_mark(std::string_view text) {
    constexpr std::string_view mark = "\xEF\xBB\xBF";
    if (text.starts_with(mark)) text.remove_prefix(mark.size());
    return text;
}

// Text of the file, empty when it does not exist.
std::expected<std::string, IoError> read_existing_text(const std::filesystem::path& path) {
    auto bytes = fs::read_file(path, max_env_bytes);
    if (!bytes) {
        if (bytes.error().kind == fs::ReadErrorKind::not_found) return std::string();
        return std::unexpected(read_failure(bytes.error()));
    }
    if (!is_valid_utf8(*bytes))
        return std::unexpected(IoError{IoErrorKind::invalid_data, "stream did not contain valid UTF-8"});
    return std::move(*bytes);
}

// One lock per settings file, so the program's own read-modify-write cycles never interleave.
// Never destroyed: objects first made after the task runtime are destroyed at exit before the
// runtime lets its blocking work end, and a rewrite among that work still needs its lock.
std::mutex& lock_for(const std::filesystem::path& path) {
    static std::mutex registry_lock;
    static auto& locks = *new std::map<std::filesystem::path, std::unique_ptr<std::mutex>>;
    std::error_code ec;
    auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    if (ec) key = path.lexically_normal();
    std::lock_guard guard(registry_lock);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace

EnvValues parse_env_text(std::string_view text, std::span<const std::string_view> keys) {
    EnvValues values;
    if (keys.empty()) return values;
    for (const auto line : split_lines(without_byte_order_mark(text))) {
        const auto setting = setting_of(line);
        if (!setting || setting->value.empty()) continue;
        if (std::find(keys.begin(), keys.end(), setting->key) == keys.end()) continue;
        values.insert_or_assign(std::string(setting->key), std::string(setting->value));
    }
    return values;
}

std::expected<EnvValues, IoError> read_env_file(const std::filesystem::path& path,
                                                std::span<const std::string_view> keys) {
    auto bytes = fs::read_file(path, max_env_bytes);
    if (!bytes) {
        if (bytes.error().kind == fs::ReadErrorKind::not_found) return EnvValues{};
        return std::unexpected(read_failure(bytes.error()));
    }
    if (!is_valid_utf8(*bytes))
        return std::unexpected(IoError{IoErrorKind::invalid_data, "stream did not contain valid UTF-8"});
    return parse_env_text(*bytes, keys);
}

EnvValues try_read_env_file(const std::filesystem::path& path, std::span<const std::string_view> keys) {
    auto values = read_env_file(path, keys);
    return values ? std::move(*values) : EnvValues{};
}

std::string rewrite_env_text(std::string_view existing, const EnvValues& updates, const EnvValues& drop_keys) {
    const auto lines = split_lines(without_byte_order_mark(existing));

    // The last stored value of each generated secret that may stay; one that may not is passed over.
    std::map<std::string_view, std::string_view> staying;
    for (const auto line : lines) {
        const auto setting = setting_of(line);
        if (!setting) continue;
        if (std::find(GENERATED_SECRET_KEYS.begin(), GENERATED_SECRET_KEYS.end(), setting->key) ==
            GENERATED_SECRET_KEYS.end())
            continue;
        if (stored_secret_stays(setting->key, setting->value)) staying[setting->key] = setting->value;
    }

    std::string kept;
    for (const auto line : lines) {
        const auto trimmed = fs::trim_folder_text(line);
        if (trimmed == env_block_header) continue;
        const auto eq = trimmed.find('=');
        const auto key = eq == std::string_view::npos ? trimmed : fs::trim_folder_text(trimmed.substr(0, eq));
        const bool comment = !trimmed.empty() && trimmed.front() == '#';
        if (!key.empty() && !comment) {
            const std::string owned(key);
            if (updates.contains(owned) || drop_keys.contains(owned)) continue;
        }
        kept.append(line);
        kept.push_back('\n');
    }
    while (!kept.empty() && kept.back() == '\n') kept.pop_back();

    std::string text;
    if (!kept.empty()) {
        text = std::move(kept);
        text.push_back('\n');
    }
    text.push_back('\n');
    text.append(env_block_header);
    text.push_back('\n');
    for (const auto& [key, value] : updates) {
        const auto stayed = staying.find(key);
        text.append(key);
        text.push_back('=');
        text.append(stayed != staying.end() ? stayed->second : std::string_view(value));
        text.push_back('\n');
    }
    return text;
}

std::expected<void, IoError> update_env_file(const std::filesystem::path& path, const EnvValues& updates,
                                             const EnvValues& drop_keys) {
    for (const auto& [key, value] : updates) {
        if (has_line_break(key) || has_line_break(value))
            return std::unexpected(IoError{IoErrorKind::invalid_input, std::string(env_line_break_refusal)});
    }
    std::lock_guard guard(lock_for(path));
    auto existing = read_existing_text(path);
    if (!existing) {
        auto error = std::move(existing.error());
        error.message = path.string() + ": " + error.message;
        return std::unexpected(std::move(error));
    }
    return write_file_atomically(path, rewrite_env_text(*existing, updates, drop_keys));
}

std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    if (path.parent_path().empty()) return std::unexpected(IoError{IoErrorKind::other, "missing parent directory"});
    fs::WriteOptions options;
    options.private_permissions = true;
    auto written = fs::write_file_atomic(path, bytes, options);
    if (!written) return std::unexpected(IoError{IoErrorKind::other, std::move(written.error())});
    return {};
}

commands::Problem app_settings_unreadable_problem(const IoError& /*failure*/) {
    return commands::make_problem(
        "Zephlin couldn't read this installation's app settings. Check access to its folder, then choose Connect apps.");
}

}  // namespace zephlin::stack
