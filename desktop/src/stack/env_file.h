#pragma once
// An installation's settings file `.env` (the stack's own settings, which compose reads from the
// root folder and the user may edit), its rewrite, and the atomic writer that the rewrite and many
// records of other subsystems reach the disk through.
//
// Format as the program reads it: UTF-8 text (not valid UTF-8: an invalid-data failure, nothing is
// repaired; a byte-order mark at its start is passed over, and a rewrite leaves it out); lines split at line feeds, a carriage return before the feed dropped; each line trimmed
// of white space; an empty line or one beginning with `#` carries no setting; a setting is split at
// its first `=` into a trimmed key and a trimmed value (quotes are not special, a value may hold
// `=`); a line without `=` carries nothing; keys compare exactly; an empty value counts as absent;
// a key on several lines takes its last value.
//
// The rewrite (`update_env_file`) keeps every line it does not own, in place and byte for byte
// (but for the line break, always written as a bare line feed), and writes the program's keys as
// one block at the end: an empty line, `env_block_header`, then `KEY=value` lines in ascending byte
// order of the keys. A stored generated secret that may stay survives a rewrite that would set a
// new one. Keys or values holding a line break are refused before anything is read or written.
// Rewrites of one file are serialised within the process (read, modify and write happen under one
// lock per file), so two of the program's own writers never lose each other's keys; other
// processes are not locked out, and the last rename wins between them.
//
// `write_file_atomically`: a reader sees the old file or the whole new one. The bytes go to
// `.zephlin-write-<target name>-<16 hex digits>.tmp` created exclusively in the target's folder, are
// flushed and renamed over the target; the target is never deleted first (a killed writer's
// temporary file goes at the next write of that target). On failure the temporary file is
// removed and the target is untouched. Files it writes are user-only (0600 on POSIX, from the
// moment the temporary file exists), since most of what goes through it holds secrets.

#include "commands/problem.h"

#include "platform/text/utf8.h"

#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace zephlin::stack {

enum class IoErrorKind { not_found, invalid_input, invalid_data, address_in_use, other };

struct IoError {
    IoErrorKind kind = IoErrorKind::other;
    std::string message;
};

// Ordered by key (byte order).
using EnvValues = std::map<std::string, std::string>;

// 71 characters; begins the program's block.
inline constexpr std::string_view env_block_header =
    "# Written by Zephlin Desktop. Anything else in this file is left alone.";
inline constexpr std::string_view env_line_break_refusal =
    "Zephlin setting names and values must not contain line breaks.";

using text::is_valid_utf8;

// The listed keys that the file sets to a non-empty value. A missing file reads as empty; every
// other failure (a folder at the path, not UTF-8, ...) is returned. No keys: always empty.
std::expected<EnvValues, IoError> read_env_file(const std::filesystem::path& path,
                                                std::span<const std::string_view> keys);

// `read_env_file` that reads any failure as empty.
EnvValues try_read_env_file(const std::filesystem::path& path, std::span<const std::string_view> keys);

// The settings of a text in the same format (the parsing part of `read_env_file`).
EnvValues parse_env_text(std::string_view text, std::span<const std::string_view> keys);

// The new text of a settings file: `existing` rewritten with `updates` and without the keys of
// `drop_keys` (only its keys count). The pure part of `update_env_file`.
std::string rewrite_env_text(std::string_view existing, const EnvValues& updates, const EnvValues& drop_keys);

// Rewrites the file at `path` (a missing file is written from nothing). Failures: line breaks
// (invalid input, `env_line_break_refusal`, nothing read or written); the existing file unreadable
// (its kind, "<path>: <cause>"); the atomic write's failure.
std::expected<void, IoError> update_env_file(const std::filesystem::path& path, const EnvValues& updates,
                                             const EnvValues& drop_keys);

// A path without a parent folder fails with "missing parent directory".
std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// "Zephlin couldn't read this installation's app settings. Check access to its folder, then choose
// Connect apps." without detail; the failure itself is dropped.
commands::Problem app_settings_unreadable_problem(const IoError& failure);

}  // namespace zephlin::stack
