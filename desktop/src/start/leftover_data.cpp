/*
 * Decides from the stored key, the env file, the saved model record and the engine's volumes
 * whether a start may go on, and carries out a deletion that was offered. check_previous_data
 * returns its offer inside a Problem. reset_leftover_body needs such an offer to be kept in the
 * shell already, takes only lists equal to it, and asks is_unconfigured_installation again before
 * it removes anything. A read that fails on the way to a deletion counts as a reason not to
 * delete.
 */
#include "start/leftover_data.h"

#include "engine/command.h"
#include "installation/release_files.h"
#include "platform/fs/fs.h"
#include "providers/model_choice.h"
#include "stack/leftovers.h"
#include "stack/project.h"
#include "stack/saved_database.h"
#include "stack/secrets.h"
#include "state/shell.h"
#include "state/start_ticket.h"

#include <algorithm>
#include <array>
#include <system_error>

namespace zephlin::start {
namespace {

using commands::make_problem;
using commands::Problem;

Problem said(std::string_view sentence) { return make_problem(std::string(sentence)); }

// A missing key and an unusable one are treated alike.
bool has_usable_key(const stack::EnvValues& stored) {
    auto key = stored.find("KEY_ENCRYPTION_KEY");
    return key != stored.end() && stack::is_usable_secret(key->second);
}

constexpr std::array<std::string_view, 1> database_url_key = {"DATABASE_URL"};

Problem described(Problem problem, const Problem& cause) {
    // No answer about the data was had: what to do about the engine is what the user needs.
    if (cause.said == engine::engine_stopped_answering_sentence) return cause;
    // The cause goes into the detail, so the sentence shown first is still the one about the data.
    problem.detail = commands::describe_problem(cause);
    return problem;
}

Problem with_running(Problem problem, const stack::LeftoverFindings& found) {
    if (auto message = stack::running_leftovers_message(found)) problem.said += " " + *message;
    return problem;
}

// The compose file names its images through the image list's variables, which the start sets only
// later; without them compose cannot resolve the configuration these checks read.
stack::EnvValues check_environment(const std::filesystem::path& root, const stack::EnvValues& stored) {
    auto environment = stored;
    // An image variable replaces a stored value of the same name. When the image list cannot be
    // read, the stored values are used alone.
    if (auto images = installation::read_image_environment(root))
        for (auto& [key, value] : *images) environment.insert_or_assign(key, value);
    return environment;
}

// Sorting makes the order of a request irrelevant: {"b", "a"} compares as {"a", "b"}. Duplicates
// stay and so make a list differ from the offer.
std::vector<std::string> sorted_copy(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// True needs all of this: no usable key, no DATABASE_URL, and a model record that is absent or
// names no model. Callers take true as leave to delete, so whatever cannot be read is an error and
// not a true.
std::expected<bool, Problem> is_unconfigured_installation(const std::filesystem::path& root,
                                                          const stack::EnvValues& stored) {
    if (has_usable_key(stored)) return false;
    auto env = stack::read_env_file(root / ".env", database_url_key);
    if (!env) {
        // A missing .env fits an unconfigured installation. After another error a DATABASE_URL
        // could be there unseen.
        if (env.error().kind != stack::IoErrorKind::not_found) return std::unexpected(said(not_verifiable_sentence));
    } else if (env->contains("DATABASE_URL")) {
        // Its presence decides; the value is not looked at.
        return false;
    }
    const auto record_path = providers::saved_intent_path(root);
    std::error_code error;
    const auto status = std::filesystem::status(record_path, error);
    // Only a definite "not found" counts as no record. Other status failures go on to the read
    // below, which has to succeed.
    if (status.type() == std::filesystem::file_type::not_found) return true;
    // Reads at most 1 MiB (1,048,576 bytes).
    auto text = fs::read_file(record_path, 1024 * 1024);
    if (!text) return std::unexpected(said(not_verifiable_sentence));
    auto intent = providers::parse_saved_intent(*text);
    // What a record of another version says about the model is not relied on.
    if (!intent || intent->version != 1) return std::unexpected(said(not_verifiable_sentence));
    return !intent->model.has_value();
}

// Success lets the start go on. The local questions come first, so a usable key or signs of a
// configured installation settle the matter without asking the engine.
std::expected<void, Problem> check_previous_data(const std::filesystem::path& root, const stack::EnvValues& stored,
                                                 const engine::ContainerRuntime& runtime) {
    if (has_usable_key(stored)) return {};
    if (providers::read_saved_intent(root).model) return std::unexpected(said(key_unavailable_sentence));
    if (stack::try_read_env_file(root / ".env", database_url_key).contains("DATABASE_URL"))
        return std::unexpected(said(key_unavailable_sentence));

    // The resolved configuration and the volume names, read once for both questions below.
    const auto environment = check_environment(root, stored);
    auto config = stack::read_compose_config(runtime, root, environment);
    if (!config) return std::unexpected(config.error());
    auto database_name = stack::saved_database_volume_name(*config);
    if (!database_name) return std::unexpected(database_name.error());
    auto volume_names = stack::list_volume_names(runtime, root);
    if (!volume_names) return std::unexpected(volume_names.error());
    // Compared by name alone, so another project's volume of the same name also leads into the
    // branch below; the labels are judged there.
    const bool saved_database =
        std::find(volume_names->begin(), volume_names->end(), *database_name) != volume_names->end();

    if (saved_database) {
        const Problem key_problem = said(key_unavailable_sentence);
        auto unconfigured = is_unconfigured_installation(root, stored);
        if (!unconfigured) return std::unexpected(described(key_problem, unconfigured.error()));
        if (!*unconfigured) return std::unexpected(key_problem);
        auto found = stack::find_previous_leftovers(runtime, root, *config, *volume_names);
        if (!found) return std::unexpected(described(key_problem, found.error()));
        // The name exists but the search did not attribute the volume to this installation, so no
        // deletion is offered.
        if (!found->database_volume) return std::unexpected(key_problem);
        // An offer is made only while no leftover container runs.
        if (!found->volumes.empty() && found->running.empty()) {
            // The count includes the database volume: {"proj_postgres-data"} is 1 and gives the
            // database sentence, while adding "ns-workspace-b1" makes 2 and gives the longer one.
            auto offer = said(found->volumes.size() >= 2 ? earlier_database_and_more_sentence : earlier_database_sentence);
            offer.database_reset = found->database_volume;
            offer.leftover = commands::LeftoverReset{.volumes = found->volumes, .containers = stack::collect_texts(*found)};
            return std::unexpected(offer);
        }
        return std::unexpected(with_running(key_problem, *found));
    }

    auto found = stack::find_previous_leftovers(runtime, root, *config, *volume_names);
    if (!found) return std::unexpected(found.error());
    // Volumes are what counts as data here: a leftover container without them, even a running one,
    // does not hold up the start.
    if (found->volumes.empty()) return {};
    const Problem earlier = said(earlier_data_sentence);
    auto unconfigured = is_unconfigured_installation(root, stored);
    if (!unconfigured) return std::unexpected(described(earlier, unconfigured.error()));
    if (!*unconfigured) return std::unexpected(earlier);
    // No offer when a database volume exists that was not attributed to this installation, or when
    // a container still runs. The sentence is then shown without a reset.
    if ((!found->database_volume && found->database_volume_exists) || !found->running.empty())
        return std::unexpected(with_running(earlier, *found));
    auto offer = earlier;
    offer.leftover = commands::LeftoverReset{.volumes = found->volumes, .containers = stack::collect_texts(*found)};
    return std::unexpected(offer);
}

// The kept lists must be sorted already, since the vectors are compared position by position. An
// offer without volumes matches nothing, so two empty lists cannot pass as a valid request.
std::optional<LeftoverOffer> match_leftover_offer(const std::optional<LeftoverOffer>& kept,
                                                  const std::filesystem::path& root,
                                                  const std::vector<std::string>& sorted_volumes,
                                                  const std::vector<std::string>& sorted_containers) {
    if (!kept || !state::is_same_path(kept->root, root) || kept->volumes.empty()) return std::nullopt;
    if (kept->volumes != sorted_volumes || kept->containers != sorted_containers) return std::nullopt;
    return kept;
}

std::expected<void, Problem> reset_leftover_body(state::Shell& shell, const std::filesystem::path& root,
                                                 const std::vector<std::string>& volumes,
                                                 const std::vector<std::string>& containers, bool confirmed) {
    if (!confirmed) return std::unexpected(said(confirm_reset_sentence));
    // The ticket and its lock live until the function returns, so they span the checks and the
    // removal. The lock is declared second and so released first.
    auto held = state::begin_startup(shell);
    if (!held) return std::unexpected(held.error());
    auto lifecycle = state::lock_start_ticket(held->ticket());
    if (!lifecycle) return std::unexpected(lifecycle.error());

    if (shell.running_stack.get()) return std::unexpected(said(still_running_sentence));
    if (shell.held_root.get()) return std::unexpected(said(still_running_sentence));
    // No selected root is accepted; only a different one stops the reset.
    if (auto selected = shell.selected_root.get(); selected && !state::is_same_path(*selected, root))
        return std::unexpected(said(other_root_sentence));

    const auto sorted_volumes = sorted_copy(volumes);
    const auto sorted_containers = sorted_copy(containers);
    auto offer = match_leftover_offer(shell.pending_leftover_reset.get(), root, sorted_volumes, sorted_containers);
    if (!offer) return std::unexpected(said(offer_changed_sentence));

    // Read afresh, because a key may have been restored since the offer was made.
    auto secrets = stack::read_generated_secrets(root);
    if (!secrets) return std::unexpected(secrets.error());
    auto unconfigured = is_unconfigured_installation(root, *secrets);
    if (!unconfigured) return std::unexpected(unconfigured.error());
    if (!*unconfigured) return std::unexpected(said(configured_sentence));

    // The runtime and both lists come from the kept offer, so the removal goes to the engine the
    // offer was made for.
    if (auto removed = stack::remove_leftovers(offer->runtime, root, check_environment(root, *secrets), offer->volumes,
                                                 offer->containers);
        !removed)
        return std::unexpected(removed.error());
    // Reached only after a successful removal. A failed one keeps the offer, and the same request
    // can be tried again.
    shell.pending_leftover_reset.set(std::nullopt);
    return {};
}

}  // namespace zephlin::start
