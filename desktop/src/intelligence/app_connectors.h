#pragma once
// The installation's app connectors: which app-connector service the stack uses (Composio or
// Arcade), its key and the installation's id, as the stack is given them, and the provisioning of
// a Composio key through the back end's tool when none is configured.
//
// Settings: `ZEPHLIN_BROKER_PROVIDER` ("composio" or "arcade", compared trimmed and in small
// letters), `COMPOSIO_API_KEY`, `ARCADE_API_KEY`, `ZEPHLIN_INSTALLATION_ID`, read from `.env`
// (`read_app_settings_file`), each replaced by the program's environment when that holds a value
// that is not blank. Without a Composio key the sealed `COMPOSIO_PROVISIONED_API_KEY` stands in.
//
// `.env` values: a value opening with `"`, `'` or `` ` `` runs to the next unescaped copy of that
// quote (a backslash escapes the next character; backslashes are kept) and may be followed only
// by white space and a `#` comment; a lone quote, an unclosed one or other text after it makes the
// whole file unreadable. An unquoted value ends before its first `#`. Blank values count as absent.
//
// Provisioning (`write_app_connector_settings`), under one process-wide lock held across the whole
// run, the tool included: the installation id (`.env.zephlin-installation-id`, created once and
// never exposed half-written), an empty user-only `.zephlin-apps` folder for the tool to write
// `composio.env` into, its key checked and sealed, the folder removed again whatever happened. The
// folder is removed without following links: a link in its place is removed itself, never what it
// points at. Every failure from the folder on is the one connection sentence.
//
// Blocking file work and a tool run: call from blocking tasks.

#include "commands/problem.h"
#include "stack/env_file.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::intelligence {

inline constexpr std::string_view installation_id_file_name = ".env.zephlin-installation-id";
inline constexpr std::string_view apps_folder_name = ".zephlin-apps";
inline constexpr std::string_view provisioned_key_name = "COMPOSIO_PROVISIONED_API_KEY";

inline constexpr std::string_view apps_connection_sentence =
    "Zephlin couldn't connect your apps. Check your connection, then choose Connect apps. If it keeps happening, ask "
    "an admin.";
inline constexpr std::string_view app_settings_sentence =
    "Zephlin couldn't read this installation's app settings. Check access to its folder, then choose Connect apps.";
inline constexpr std::string_view invalid_app_settings_sentence =
    "Zephlin's app settings aren't valid. Ask an admin to check them.";
inline constexpr std::string_view invalid_broker_detail = "ZEPHLIN_BROKER_PROVIDER must be composio or arcade.";
inline constexpr std::string_view apps_not_saved_sentence =
    "Zephlin couldn't save your apps securely. Check access to its folder, then choose Connect apps.";

commands::Problem apps_connection_problem();
commands::Problem app_settings_problem();

// Provisions the connectors when the installation has no key yet; `label` is the tool run's attempt.
std::expected<void, commands::Problem> write_app_connector_settings(const std::filesystem::path& root,
                                                                    std::string_view label);

// The effective app settings of the root (at most the four names), for the stack's environment.
std::expected<stack::EnvValues, commands::Problem> merge_app_settings_into_env(const std::filesystem::path& root);

// The four names of an env-style file; a missing file is empty.
std::expected<stack::EnvValues, commands::Problem> read_app_settings_file(const std::filesystem::path& path);

// The installation's id in small letters, the id file created from `from_settings` (or a new id)
// when missing; a settings id that differs from the file's is refused.
std::expected<std::string, commands::Problem> ensure_installation_id(const std::filesystem::path& root,
                                                                     std::optional<std::string_view> from_settings);
// A UUID of version 1 to 8 and variant 8/9/a/b, either letter case; answered in small letters.
std::expected<std::string, commands::Problem> check_installation_id(std::string_view text);
// A random version 4 id in small letters.
std::string new_installation_id();

std::expected<void, commands::Problem> store_provisioned_key(const std::filesystem::path& root, std::string_view key);

}  // namespace zephlin::intelligence
