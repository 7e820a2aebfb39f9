/*
 * Turns the JSON arguments of commands into typed records and enum values, and writes some of them
 * back. Two record shapes and two name tables hold all the knowledge of the formats. The named
 * readers apply them, and the `read_json_value` overloads only forward to those readers, so a
 * value is read alike on its own and inside another record.
 */
#include "commands/arguments.h"

#include "platform/json/reader.h"

namespace zephlin::commands {

namespace {

using json::UnknownKeys;

// Serves both directions, reading and writing. Its order is also the order in which a refusal
// lists the accepted names.
constexpr json::EnumName<Action> action_names[] = {
    {"status", Action::status}, {"start", Action::start}, {"stop", Action::stop}, {"update", Action::update}};

constexpr json::EnumName<Blocker> blocker_names[] = {
    {"wsl-absent", Blocker::wsl_absent},
    {"wsl-one", Blocker::wsl_one},
    {"wsl-no-kernel", Blocker::wsl_no_kernel},
    {"virtual-machine-platform-disabled", Blocker::virtual_machine_platform_disabled},
    {"virtualization-disabled", Blocker::virtualization_disabled},
    {"nested-virtualization-unavailable", Blocker::nested_virtualization_unavailable},
    {"not-administrator", Blocker::not_administrator},
};

// The optional fields are not defaulted: the array form must carry all eight elements.
const auto& chosen_model_shape() {
    // Built once, on the first call, and shared afterwards. The order of the entries is the order
    // of the elements in the array form, so moving one changes what existing arrays mean.
    static const auto shape = json::record_shape<ChosenModel>(
        "ChosenModel", UnknownKeys::skip, json::required("provider", &ChosenModel::provider),
        json::required("login", &ChosenModel::login), json::optional("apiKey", &ChosenModel::api_key),
        json::optional("baseUrl", &ChosenModel::base_url),
        json::optional("containerBaseUrl", &ChosenModel::container_base_url),
        json::optional("model", &ChosenModel::model), json::optional("token", &ChosenModel::token),
        json::optional("saved", &ChosenModel::saved));
    return shape;
}

const auto& harness_choice_shape() {
    // `agentUrl` is defaulted, not optional as in the shape above, which is what lets the array
    // form stop after one element: ["x"] reads like ["x", null].
    static const auto shape = json::record_shape<HarnessChoice>(
        "HarnessChoice", UnknownKeys::skip, json::required("id", &HarnessChoice::id),
        json::defaulted("agentUrl", &HarnessChoice::agent_url));
    return shape;
}

}  // namespace

std::expected<ChosenModel, std::string> read_chosen_model(const nlohmann::json& value) {
    return chosen_model_shape().read(value);
}

std::expected<HarnessChoice, std::string> read_harness_choice(const nlohmann::json& value) {
    return harness_choice_shape().read(value);
}

std::expected<Action, std::string> read_action_arg(const nlohmann::json& value) {
    return json::read_enum<Action>(value, action_names);
}

std::expected<Blocker, std::string> read_blocker_arg(const nlohmann::json& value) {
    return json::read_enum<Blocker>(value, blocker_names);
}

std::string_view action_name(Action action) { return json::enum_name<Action>(action, action_names); }
std::string_view blocker_name(Blocker blocker) { return json::enum_name<Blocker>(blocker, blocker_names); }

// C++ cannot overload on the return type alone, so the empty `type_identity` argument carries the
// wanted type and selects the reader.
std::expected<ChosenModel, std::string> read_json_value(const nlohmann::json& value, std::type_identity<ChosenModel>) {
    return read_chosen_model(value);
}
std::expected<HarnessChoice, std::string> read_json_value(const nlohmann::json& value,
                                                          std::type_identity<HarnessChoice>) {
    return read_harness_choice(value);
}
std::expected<Action, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Action>) {
    return read_action_arg(value);
}
std::expected<Blocker, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Blocker>) {
    return read_blocker_arg(value);
}

void write_json(json::JsonWriter& writer, const HarnessChoice& choice) {
    writer.begin_object();
    writer.field("id", choice.id);
    // An absent address is written as null, so the key is present in every output.
    writer.field_or_null("agentUrl", choice.agent_url);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, Action action) { writer.string(action_name(action)); }
void write_json(json::JsonWriter& writer, Blocker blocker) { writer.string(blocker_name(blocker)); }

}  // namespace zephlin::commands
