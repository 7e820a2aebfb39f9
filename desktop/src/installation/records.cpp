/*
 * Ties an installed root to the exact release files, harness and images it was prepared with, so
 * that a later start can tell whether anything changed. `save_prepared_record` stores a
 * fingerprint of the folder, `verify_prepared_installation` recomputes and compares it before it
 * asks the engine about the images, and `save_launched_record` stores the digest of the prepared
 * record's bytes. These links make the order matter: release files first, then the prepared
 * record, then the launched one, and rewriting an earlier one with other content makes the later
 * ones stale. No state is kept in memory between calls except the JSON shapes, so each answer is
 * read from disk or asked of the engine. Each record is written through `write_record`.
 */
#include "installation/records.h"

#include "engine/command.h"
#include "installation/harness.h"
#include "installation/release_files.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"
#include "stack/compose.h"

#include <algorithm>
#include <array>
#include <map>
#include <system_error>
#include <variant>

namespace zephlin::installation {
namespace {

using commands::HarnessChoice;
using commands::Problem;

// Records are a few hundred bytes; the release files are small text files.
constexpr std::uint64_t max_record_bytes = 1024 * 1024;
// The limit for each release file, not for the three together; `fingerprint_deployment` holds all
// of them in one string while it hashes. The `ull` makes the product 64-bit from the first
// multiplication.
constexpr std::uint64_t max_record_file_bytes = 64ull * 1024 * 1024;
// Part of the hashed bytes, so changing it changes the fingerprint of every root: prepared records
// already on disk would then fail verification and ask for a new installation.
constexpr std::string_view fingerprint_tag = "zephlin-preparation-v1";

// Gives a failure the sentence that sends the user back to Install, with the cause as detail.
// Failures that a new installation would not cure, such as a silent engine, are built without it.
Problem record_problem(std::string_view detail) {
    return commands::make_problem_with_detail(std::string(installation_record_sentence), detail);
}

// A start and the preparation ask these under the lifecycle lock: guarded, so a frozen engine ends
// them with its own sentence instead of holding every Stop behind them.
std::expected<process::Output, Problem> inspect_images(const engine::ContainerRuntime& runtime,
                                                       std::vector<std::string> arguments) {
    // The failure is a text at this point. Which kind it is must be settled here, since callers
    // get a `Problem` and can tell the two kinds apart only by its `said`.
    auto output = engine::run_guarded_command(engine::engine_command(runtime, std::move(arguments)), runtime);
    if (output) return std::move(*output);
    // Silence keeps a sentence of its own because the installation may be whole.
    // `every_image_present` compares `said` with this same sentence, so the two places must stay
    // in step.
    if (engine::is_engine_silence(output.error()))
        return std::unexpected(commands::make_problem_with_detail(std::string(engine::engine_stopped_answering_sentence),
                                                                  "Could not check an installed image."));
    return std::unexpected(record_problem("Could not check an installed image: " + output.error()));
}

// `all_images_present`, with an engine that stopped answering told apart.
std::expected<bool, Problem> every_image_present(const engine::ContainerRuntime& runtime,
                                                 std::span<const std::string> images) {
    // With no references the command would be a bare `image inspect`, so an empty list is answered
    // without running the engine.
    if (images.empty()) return true;
    std::vector<std::string> arguments = {"image", "inspect"};
    for (const auto& image : images) {
        // An invalid reference is reported as "not all present" and not as a `Problem`.
        // `verify_prepared_installation` then goes through the list one by one, and
        // `image_is_present` gives the reason.
        if (!check_image_reference(image)) return false;
        arguments.push_back(image);
    }
    auto output = inspect_images(runtime, std::move(arguments));
    // Only silence is passed on. Asking again image by image would meet the same silent engine,
    // while other failures become false below and get their detail from the slower check.
    if (!output && output.error().said == engine::engine_stopped_answering_sentence)
        return std::unexpected(std::move(output.error()));
    // `inspect` is given the whole list at once, so one absent image makes the exit code non-zero:
    // false says that something is missing, not what.
    return output && output->status.success();
}

// Serialised record in, record file replaced: through `<name>.tmp`, renamed over the record, so
// the old record stays until the new one is whole. Failures name the file, with `said` as given.
std::expected<void, Problem> write_record(const std::filesystem::path& path, std::string_view bytes,
                                          std::string_view said = installation_record_sentence) {
    // A folder in the record's place refuses every write for good; only the user can take it away.
    std::error_code error;
    // `symlink_status` does not follow links, so a link that points to a folder is not taken for a
    // folder here. A path that does not exist gives a "not found" status, which is no directory,
    // so `error` needs no look.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, error)))
        return std::unexpected(commands::make_problem_with_detail(std::string(said), record_folder_detail(path)));
    // The old record is untouched until the rename, so a write that fails half way leaves readers
    // with the previous content.
    auto written = fs::write_file_via_sibling(path, bytes, ".tmp");
    if (!written)
        return std::unexpected(commands::make_problem_with_detail(std::string(said), path.string() + ": " + written.error()));
    return {};
}

// Built on first use and shared by later calls. `harness` is optional, so a record without the key
// reads like one with null; `images` is required, so a record without the list is refused and not
// taken as "no images needed".
const auto& prepared_shape() {
    static const auto shape = json::record_shape<Prepared>(
        "Prepared", json::UnknownKeys::skip, json::required("fingerprint", &Prepared::fingerprint),
        json::optional("harness", &Prepared::harness), json::required("images", &Prepared::images));
    return shape;
}

// `Launched` with its `launch` still a JSON value: `Launch` is read by its own shape below.
struct LaunchedText {
    std::string preparation;
    nlohmann::json launch;
};

// `launch` is required here but its content is not looked at yet; `read_launched_text` does that
// in a second step.
const auto& launched_shape() {
    static const auto shape = json::record_shape<LaunchedText>(
        "Launched", json::UnknownKeys::skip, json::required("preparation", &LaunchedText::preparation),
        json::required("launch", &LaunchedText::launch));
    return shape;
}

// With `harness` optional, an empty object is a valid launch without a harness.
const auto& launch_shape() {
    static const auto shape = json::record_shape<commands::Launch>("Launch", json::UnknownKeys::skip,
                                                                   json::optional("harness", &commands::Launch::harness));
    return shape;
}

// Reads in two steps, the outer object and then its `launch` value, and gives the first error of
// either. `read_launch_record` turns any of them into "no record".
std::expected<Launched, std::string> read_launched_text(std::string_view text) {
    auto outer = launched_shape().read_text(text);
    if (!outer) return std::unexpected(std::move(outer.error()));
    // A JSON null is still a value, so the outer shape lets `"launch":null` through. It is turned
    // away here with a type error, while `"launch":{}` goes on and reads as no harness.
    if (outer->launch.is_null()) return std::unexpected(json::invalid_type(outer->launch, "struct Launch"));
    auto launch = launch_shape().read(outer->launch);
    if (!launch) return std::unexpected(std::move(launch.error()));
    return Launched{std::move(outer->preparation), std::move(*launch)};
}

// The same record must give the same bytes each time, because `digest_prepared_record` hashes the
// file as it stands. A new key order or spacing here would make launched records stale although
// nothing in the installation changed.
std::string prepared_text(const Prepared& record) {
    std::string out;
    json::JsonWriter writer(out);
    writer.begin_object();
    writer.field("fingerprint", record.fingerprint);
    writer.field_or_null("harness", record.harness);
    writer.string_list("images", record.images);
    writer.end_object();
    return out;
}

// Writes the lowest byte first whatever the machine's own byte order. For example 300, which is
// 0x012C, becomes 2C 01 followed by six zero bytes.
void append_u64_le(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// `std::filesystem::canonical` resolves links and needs the path to exist, so a missing root is
// already a failure here, and a folder reached through a link gives the same text as the folder
// itself.
std::expected<std::filesystem::path, std::string> canonical_root(const std::filesystem::path& root) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(root, error);
    if (error) return std::unexpected(error.message());
    return canonical;
}

}  // namespace

std::string record_folder_detail(const std::filesystem::path& path) {
    return path.string() + " is a folder where Zephlin keeps a file of its own. Remove that folder, then try again.";
}

// ---- preparation ---------------------------------------------------------------------------------

std::expected<std::string, Problem> fingerprint_deployment(const std::filesystem::path& root) {
    auto canonical = canonical_root(root);
    if (!canonical) return std::unexpected(record_problem(canonical.error()));

    // The order of everything appended from here on is part of the fingerprint. Reordering it has
    // the same effect as a new tag.
    std::string data(fingerprint_tag);
    // The zero byte ends the tag, so the tag and the path that follows cannot run into each other.
    data.push_back('\0');
    data.append(text::to_valid_utf8(canonical->string()));
    // The order also decides which file is named when several cannot be read, as the loop stops at
    // the first failure.
    constexpr std::array<std::string_view, 3> release_files = {deployment_marker_file_name, image_list_file_name,
                                                               compose_file_name};
    for (auto name : release_files) {
        auto bytes = fs::read_file(*canonical / name, max_record_file_bytes);
        if (!bytes) return std::unexpected(record_problem(std::string(name) + ": " + bytes.error().message));
        data.append(name);
        // The length fixes where each file ends. Without it, bytes moved from the end of one file
        // to the start of what follows could give the same joined data.
        append_u64_le(data, bytes->size());
        data.append(*bytes);
    }
    return crypto::sha256_hex(std::string_view(data));
}

std::expected<void, Problem> verify_prepared_installation(const std::filesystem::path& root,
                                                          const ExpectedHarness& expected,
                                                          const engine::ContainerRuntime& runtime) {
    // A record that is missing and one that does not parse are both failures here, with the cause
    // in the detail. `read_prepared_record` answers the same two cases with a plain "none".
    auto bytes = fs::read_file(root / stack::prepared_record_file_name, max_record_bytes);
    if (!bytes) return std::unexpected(record_problem(bytes.error().message));
    auto record = prepared_shape().read_text(*bytes);
    if (!record) return std::unexpected(record_problem(record.error()));

    // Computed afresh from the files as they are now; the stored value only says what they were
    // when the record was saved.
    auto fingerprint = fingerprint_deployment(root);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    if (*fingerprint != record->fingerprint) return std::unexpected(record_problem(changed_after_installation_detail));

    // A kind that fits no line counts as a mismatch. With a recorded harness, `none` fails; with
    // none recorded, `choice` fails; with both, the whole choice is compared, so "claude" without
    // an `agentUrl` does not match "claude" with one.
    const bool harness_matches = expected.kind == ExpectedHarness::Kind::no_comparison ||
                                 (expected.kind == ExpectedHarness::Kind::none && !record->harness) ||
                                 (expected.kind == ExpectedHarness::Kind::choice && record->harness &&
                                  expected.choice && *record->harness == *expected.choice);
    if (!harness_matches) return std::unexpected(record_problem(changed_after_installation_detail));

    // A matching fingerprint shows only that nothing changed since preparation. This check and the
    // two after it ask whether this program can run such a root at all.
    if (auto checked = stack::check_deployment_root(root); !checked) {
        return std::unexpected(record_problem(checked.error()));
    }
    if (compose_runs_server_on_host(root)) {
        return std::unexpected(
            record_problem("The deployment is a release from before Zephlin ran its server in a container."));
    }
    // A marker that does not parse is no failure at this point: the condition is false and the
    // check is passed over. Its bytes were already covered by the fingerprint.
    if (auto marker = read_deployment_marker(root); marker && deployment_needs_download(root, marker->version)) {
        return std::unexpected(
            record_problem("The deployment was laid out by an earlier Zephlin and is missing files this version runs."));
    }
    // The engine comes last, so a root that fails on its files is turned away without starting a
    // client process.
    auto present = every_image_present(runtime, record->images);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) return {};
    // Reached when the combined question said no. It asks once per image to name the missing one,
    // and its answer is final: if every image is present by now, verification succeeds.
    return require_images_present(runtime, record->images);
}

std::expected<void, Problem> record_prepared_installation(const std::filesystem::path& root,
                                                          const std::optional<HarnessChoice>& harness,
                                                          const std::vector<std::string>& images,
                                                          const engine::ContainerRuntime& runtime) {
    // Nothing is written unless every image is there, so a failed installation leaves no new
    // record that claims completion.
    if (auto present = require_images_present(runtime, images); !present) return present;
    return save_prepared_record(root, harness, images);
}

std::expected<void, Problem> save_prepared_record(const std::filesystem::path& root,
                                                  const std::optional<HarnessChoice>& harness,
                                                  const std::vector<std::string>& images) {
    // Taken at the moment of saving, so the release files must be in their final state before this
    // call. A later edit to one of them makes the record fail verification.
    auto fingerprint = fingerprint_deployment(root);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    return write_record(root / stack::prepared_record_file_name, prepared_text(Prepared{*fingerprint, harness, images}));
}

// Two kinds of "none" meet here: no `Launch` means there is no usable record, while a `Launch`
// with an empty harness means the root was prepared without one. The fingerprint is not checked.
std::optional<commands::Launch> read_prepared_record(const std::filesystem::path& root) {
    auto bytes = fs::read_file(root / stack::prepared_record_file_name, max_record_bytes);
    if (!bytes) return std::nullopt;
    auto record = prepared_shape().read_text(*bytes);
    if (!record) return std::nullopt;
    return commands::Launch{std::move(record->harness)};
}

std::expected<void, Problem> remove_prepared_record(const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::remove(root / stack::prepared_record_file_name, error);
    if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(record_problem(error.message()));
    return {};
}

// Hashes the raw file without parsing it, so a record that is damaged but readable as a file still
// has a digest.
std::optional<std::string> digest_prepared_record(const std::filesystem::path& root) {
    auto bytes = fs::read_file(root / stack::prepared_record_file_name, max_record_bytes);
    if (!bytes) return std::nullopt;
    return crypto::sha256_hex(std::string_view(*bytes));
}

// ---- images --------------------------------------------------------------------------------------

std::expected<std::vector<std::string>, Problem> list_installation_images(const engine::ContainerRuntime& runtime,
                                                                          const std::filesystem::path& root,
                                                                          const std::optional<HarnessChoice>& harness) {
    auto resolved = installation::resolve_harness(harness, root);
    if (!resolved) return std::unexpected(commands::make_problem(std::move(resolved.error())));
    // Only a catalog harness with an image of its own adds to the list; an agent the user runs
    // elsewhere adds nothing.
    const stack::CatalogImage* catalog = *resolved ? std::get_if<stack::CatalogImage>(&**resolved) : nullptr;

    // Read before compose is asked, so a root without a usable image list fails without an engine
    // run.
    auto variables = read_image_environment(root);
    if (!variables) return std::unexpected(commands::make_problem(std::move(variables.error())));
    stack::EnvValues environment(variables->begin(), variables->end());
    // Set after the image variables are copied in, so it wins over a value of the same name from
    // there. The harness variables below follow the same rule.
    environment["IMAGE_PULL_POLICY"] = "missing";
    if (catalog) {
        environment["PICKED_HARNESS_IMAGE"] = catalog->image;
        environment["PICKED_HARNESS_PORT"] = std::to_string(catalog->port);
    }

    // The flag must agree with the variables set above: it brings in the harness service, whose
    // image and port come from them.
    auto images = stack::deployment_images(runtime, root, root, catalog != nullptr, environment);
    if (!images) return std::unexpected(std::move(images.error()));
    // Compose reports what the compose file says; none of it may reach an engine command line as an
    // option or with white space in it.
    for (const auto& image : *images) {
        if (auto valid = check_image_reference(image); !valid) {
            return std::unexpected(
                commands::make_problem_with_detail("Zephlin could not check which software to install.", valid.error()));
        }
    }
    // The plan sign-ins check these two, so every installation pulls them.
    for (std::string_view service : {"agent-claude-sdk", "agent-langgraph-agui"}) {
        auto image = image_for_service(root, service);
        if (!image) return std::unexpected(commands::make_problem(std::move(image.error())));
        images->push_back(std::move(*image));
    }
    // `std::unique` drops only neighbouring duplicates, so the sort has to come first. Two
    // services that share one image, or a sign-in image that compose already reported, end up as
    // one entry.
    std::sort(images->begin(), images->end());
    images->erase(std::unique(images->begin(), images->end()), images->end());
    // `images` is an `expected` around another error setup, so the vector is moved out explicitly;
    // a plain `*images` would copy it.
    return std::move(*images);
}

// Runs the engine once per image up to the first one missing, so it is the slow way when all are
// present. An engine failure also ends the loop and is passed on unchanged.
std::expected<void, Problem> require_images_present(const engine::ContainerRuntime& runtime,
                                                    std::span<const std::string> images) {
    for (const auto& image : images) {
        auto present = image_is_present(runtime, image);
        if (!present) return std::unexpected(std::move(present.error()));
        if (!*present) return std::unexpected(record_problem("The selected container engine does not have " + image + "."));
    }
    return {};
}

// Folds "absent", "invalid reference" and "engine failed" into false. A caller that must tell them
// apart needs `require_images_present`.
bool all_images_present(const engine::ContainerRuntime& runtime, std::span<const std::string> images) {
    auto present = every_image_present(runtime, images);
    return present && *present;
}

// Keeps three outcomes apart: true, false when the engine ran and answered non-zero, and a
// `Problem` when the reference is invalid or the engine gave no answer.
std::expected<bool, Problem> image_is_present(const engine::ContainerRuntime& runtime, std::string_view image) {
    if (auto valid = check_image_reference(image); !valid) return std::unexpected(record_problem(valid.error()));
    // Only the exit code counts.
    auto output = inspect_images(runtime, {"image", "inspect", std::string(image)});
    if (!output) return std::unexpected(std::move(output.error()));
    return output->status.success();
}

// ---- launched record -----------------------------------------------------------------------------

std::expected<void, Problem> save_launched_record(const std::filesystem::path& root,
                                                  const std::optional<HarnessChoice>& harness) {
    // The digest is taken first, so no launched record is written for a root that has no prepared
    // record to tie it to.
    auto digest = digest_prepared_record(root);
    if (!digest) return std::unexpected(record_problem("The completed installation record is unavailable."));
    std::string out;
    json::JsonWriter writer(out);
    writer.begin_object();
    writer.field("preparation", *digest);
    writer.key("launch");
    commands::write_json(writer, commands::Launch{harness});
    writer.end_object();
    return write_record(root / stack::launched_record_file_name, out);
}

std::optional<commands::Launch> read_launch_record(const std::filesystem::path& root) {
    auto bytes = fs::read_file(root / stack::launched_record_file_name, max_record_bytes);
    if (!bytes) return std::nullopt;
    auto record = read_launched_text(*bytes);
    if (!record) return std::nullopt;
    const auto digest = digest_prepared_record(root);
    // The comparison is exact text. A prepared record that is gone or has other bytes makes this
    // launch stale, and it is reported as if no start had been recorded.
    if (!digest || *digest != record->preparation) return std::nullopt;
    return std::move(record->launch);
}

// ---- last launched root --------------------------------------------------------------------------

std::expected<void, Problem> save_last_launched_root(const std::filesystem::path& folder,
                                                     const std::filesystem::path& root) {
    // Done before the folder is created, so a root that does not exist leaves nothing behind.
    auto canonical = canonical_root(root);
    if (!canonical) {
        return std::unexpected(commands::make_problem_with_detail(std::string(remember_root_sentence), canonical.error()));
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::unexpected(commands::make_problem_with_detail(std::string(remember_root_sentence),
                                                                  folder.string() + ": " + error.message()));

    const std::string path_text = canonical->string();
    // Refused here, while the fingerprint accepts a repaired text: a fingerprint is only compared,
    // but this path is read back to find the folder, and with replaced characters it would name
    // another one.
    if (text::to_valid_utf8(path_text) != path_text) {
        return std::unexpected(commands::make_problem_with_detail(std::string(remember_root_sentence),
                                                                  "path contains invalid UTF-8 characters"));
    }
    std::string out;
    // Writes the path as a quoted JSON string, with quotes and backslashes in it escaped.
    json::append_string(out, path_text);
    // Nothing about the installation is wrong when this fails, so it is not asked to be installed again.
    return write_record(folder / stack::last_launched_root_file_name, out, remember_root_sentence);
}

}  // namespace zephlin::installation
