#pragma once
// Data an earlier installation left behind, decided before a start may make a new encryption key:
// a start goes on only when its stored key is usable, or nothing at stake would be lost; otherwise
// it stops, and offers to delete the leftovers ("Start fresh") only when that is safe. The reset
// command then removes exactly what was offered, after checking nothing changed since.

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "commands/records.h"
#include "stack/env_file.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::state {
class Shell;
}

namespace zephlin::start {

inline constexpr std::string_view key_unavailable_sentence =
    "This installation's saved encryption key is missing, invalid, or public. Restore its original private key "
    "from backup, or get help preserving its saved data. Zephlin will not replace the key automatically.";
inline constexpr std::string_view earlier_data_sentence =
    "Zephlin found data from a previous installation, such as Bots' files and browser sign-ins. Zephlin will not "
    "reuse it in a new installation. Restore the previous installation's folder to keep it, or choose Start fresh "
    "to delete it.";
inline constexpr std::string_view earlier_database_sentence =
    "Zephlin found a database from a previous installation, but its encryption key is unavailable. Restore the "
    "original key to keep its saved data, or choose Start fresh to delete it.";
inline constexpr std::string_view earlier_database_and_more_sentence =
    "Zephlin found a database and other data from a previous installation, but its encryption key is unavailable. "
    "Restore the original key to keep its saved data, or choose Start fresh to delete it.";
inline constexpr std::string_view not_verifiable_sentence =
    "Zephlin could not verify that this is an unconfigured installation. Its leftover data cannot be reset here.";
inline constexpr std::string_view confirm_reset_sentence =
    "Confirm that you want to permanently delete the leftover data before resetting it.";
inline constexpr std::string_view still_running_sentence =
    "Zephlin still owns running services. Choose Stop Zephlin before resetting leftover data.";
inline constexpr std::string_view other_root_sentence = "The selected installation changed. Try Start again.";
inline constexpr std::string_view offer_changed_sentence =
    "The leftover data changed after it was shown. Try Start again to see what is left now.";
inline constexpr std::string_view configured_sentence =
    "This installation is already configured or has its original encryption key. Its data cannot be reset here.";

using LeftoverOffer = commands::PendingLeftoverReset;

// `stored` is the generated secrets as the start read them; only KEY_ENCRYPTION_KEY is looked at.
std::expected<void, commands::Problem> check_previous_data(const std::filesystem::path& root,
                                                           const stack::EnvValues& stored,
                                                           const engine::ContainerRuntime& runtime);

// True when nothing shows the installation was ever configured; failures carry the
// not-verifiable sentence only.
std::expected<bool, commands::Problem> is_unconfigured_installation(const std::filesystem::path& root,
                                                                    const stack::EnvValues& stored);

// The kept offer when it names the same folder, its volumes are not empty and both lists equal the
// sorted ones element by element.
std::optional<LeftoverOffer> match_leftover_offer(const std::optional<LeftoverOffer>& kept,
                                                  const std::filesystem::path& root,
                                                  const std::vector<std::string>& sorted_volumes,
                                                  const std::vector<std::string>& sorted_containers);

std::expected<void, commands::Problem> reset_leftover_body(state::Shell& shell, const std::filesystem::path& root,
                                                           const std::vector<std::string>& volumes,
                                                           const std::vector<std::string>& containers, bool confirmed);

}  // namespace zephlin::start
