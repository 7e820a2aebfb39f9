#pragma once
// The structured arguments of setup-window commands: the model choice (`model`), the agent harness
// choice (`harness`), the local back-end action (`action`) and the Windows readiness blocker
// (`blocker`).
//
// Each reader takes the argument's value (the dispatcher has already looked the key up, refused a
// missing key and, for the optional `harness`, turned a missing key or null into absent) and gives
// the record or one refusal line in the JSON reader's wording (platform/json/reader.h). Texts are
// taken unchanged, the empty string included; nothing is defaulted or corrected.
//
// - `ChosenModel`: an object (keys it does not declare are skipped) or an array of exactly eight
//   elements in field order; `provider` and `login` are required strings, the rest may be null.
// - `HarnessChoice`: an object (other keys skipped) or an array of one or two elements; `id` is
//   required, `agentUrl` may be null or left out.
// - `Action`, `Blocker`: a string naming the value exactly, or an object whose single key names it
//   and whose value is null.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/json/writer.h"

namespace zephlin::commands {

struct ChosenModel {
    std::string provider;
    std::string login;
    std::optional<std::string> api_key;             // `apiKey`
    std::optional<std::string> base_url;            // `baseUrl`
    std::optional<std::string> container_base_url;  // `containerBaseUrl`
    std::optional<std::string> model;
    std::optional<std::string> token;
    std::optional<bool> saved;

    bool operator==(const ChosenModel&) const = default;
};

struct HarnessChoice {
    std::string id;
    std::optional<std::string> agent_url;  // `agentUrl`

    bool operator==(const HarnessChoice&) const = default;
};

enum class Action { status, start, stop, update };

enum class Blocker {
    wsl_absent,
    wsl_one,
    wsl_no_kernel,
    virtual_machine_platform_disabled,
    virtualization_disabled,
    nested_virtualization_unavailable,
    not_administrator,
};

std::expected<ChosenModel, std::string> read_chosen_model(const nlohmann::json& value);
std::expected<HarnessChoice, std::string> read_harness_choice(const nlohmann::json& value);
std::expected<Action, std::string> read_action_arg(const nlohmann::json& value);
std::expected<Blocker, std::string> read_blocker_arg(const nlohmann::json& value);

// `status`, `start`, `stop`, `update`.
std::string_view action_name(Action action);
// The kebab-case names (`wsl-absent`, ...), which are also what `windows_blocker` answers.
std::string_view blocker_name(Blocker blocker);

// The same readers, found by the record toolkit when these records sit inside other records.
std::expected<ChosenModel, std::string> read_json_value(const nlohmann::json& value, std::type_identity<ChosenModel>);
std::expected<HarnessChoice, std::string> read_json_value(const nlohmann::json& value,
                                                          std::type_identity<HarnessChoice>);
std::expected<Action, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Action>);
std::expected<Blocker, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Blocker>);

// {"id":"…","agentUrl":null}: `agentUrl` is null when absent.
void write_json(json::JsonWriter& writer, const HarnessChoice& choice);
void write_json(json::JsonWriter& writer, Action action);
void write_json(json::JsonWriter& writer, Blocker blocker);

}  // namespace zephlin::commands
