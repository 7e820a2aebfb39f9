/*
 * Stands in for a release update with plain file writes, so that a run can be cut at a marked part
 * and the result compared byte for byte. `lay_out_old_release` must come before each run, as it
 * clears the root and the database and writes the old release. `run_cut_kind` then gives the steps
 * of `file_update_steps` to the real `run_release_update`; the steps write the new release and
 * call the marks where the part of the chosen kind begins and ends. `place_listing` turns the
 * outcome into digests, and `listing_difference` names the paths in which two outcomes differ.
 */
#include "fuzz/update_cuts.h"

#include "installation/previous_version.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

namespace zephlin::reliability {
namespace {

namespace stdfs = std::filesystem;
using commands::Problem;
using Done = std::expected<void, Problem>;

// The last field says whether the new release's tree is an accepted end. It is for `set_aside` and
// `update`, whose runs go on to a finished update; the other two kinds end by restoring the old
// release, so there a new tree counts as mixed.
constexpr CutKindName kinds[] = {
    {"set_aside", CutKind::set_aside, true},
    {"put_back", CutKind::put_back, false},
    {"update", CutKind::update, true},
    {"repair", CutKind::repair, false},
};

// A few KiB whose every byte depends on the name and the release, so a file of the other release
// or a cut one shows in its digest.
std::string content_of(std::string_view name, std::string_view release) {
    std::string out = fmt::format("{} of {}\n", name, release);
    // The lowest bit is set because the shifts and xors below turn 0 into 0 for ever, which would
    // fill the file with one letter.
    std::uint64_t x = std::hash<std::string>{}(out) | 1;
    // Gives 2048 to 4095 bytes, the heading line included: for "docker-compose.yml of v0.3.1" and
    // its line end, 29 bytes are there already and the loop adds the rest.
    const std::size_t size = 2048 + x % 2048;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out.push_back(static_cast<char>('a' + x % 26));
    }
    return out;
}

Done failed(const stdfs::path& path, std::string_view error) {
    return std::unexpected(commands::make_problem(path.string() + ": " + std::string(error)));
}

// How the release's pieces are written: the download's files and the marker through
// `fs::write_file_atomic`, the records through "<name>.tmp" as installation/records.cpp writes
// them, the rest (folder contents, the database) in place.
enum class Writer { atomic, record, in_place };

Done write(const stdfs::path& path, std::string_view text, Writer writer = Writer::in_place) {
    std::error_code error;
    stdfs::create_directories(path.parent_path(), error);
    if (error) return failed(path, error.message());
    // Truncates first and then fills, so a kill in between leaves an empty or partial file under
    // the final name; the other two writers go through another file.
    if (writer == Writer::in_place) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        // Also reports a file that could not be opened, since the stream stays failed from then
        // on.
        if (!out.flush()) return failed(path, "could not write");
        return {};
    }
    auto written = writer == Writer::atomic ? fs::write_file_atomic(path, text)
                                            : fs::write_file_via_sibling(path, text, ".tmp");
    if (!written) return failed(path, written.error());
    return {};
}

Done write_release_file(const stdfs::path& root, std::string_view name, std::string_view release,
                        Writer writer = Writer::in_place) {
    return write(root / name, content_of(name, release), writer);
}

Done write_deployment_marker(const stdfs::path& root, std::string_view version, Writer writer) {
    return write(root / ".zephlin-deployment",
                 fmt::format(R"({{"version":"{}","layout":["docker-compose.yml"],"pinned":false}})", version), writer);
}

// Serves both the back-up and the put-back of the database. The copy is written in place, so a
// kill can leave it half done. The 1 MiB limit is far above the 4095 bytes that `content_of` can
// reach.
Done copy_contents(const stdfs::path& from, const stdfs::path& to) {
    auto bytes = fs::read_file(from, 1 << 20);
    if (!bytes) return failed(from, bytes.error().message);
    return write(to, *bytes);
}

constexpr std::string_view old_release = "v0.3.1";
constexpr std::string_view new_release = "v0.3.2";

// The new release's folders: many files, so removing them before a put-back takes long enough to
// be cut in the middle.
Done lay_out_folders(const stdfs::path& root, std::string_view release, int shared_files) {
    for (auto name :
         {"agent-computer/bin/tool", "agent-computer/config/agent.json", "agent-computer/config/skills/a.md"})
        if (auto done = write_release_file(root, name, release); !done) return done;
    // The old release has 20 notes and the new one 40: 00 to 19 differ in content, while 20 to 39
    // exist only in the new one and show up as extra paths if a repair leaves them behind.
    for (int i = 0; i < shared_files; ++i)
        if (auto done = write_release_file(root, fmt::format("shared/notes/{:02}.txt", i), release); !done) return done;
    return {};
}

// The download lays out the release's files, the installation its records, the start migrates the
// database and records the launch.
Done download_new_release(const stdfs::path& root) {
    if (auto done = write_release_file(root, "docker-compose.yml", new_release, Writer::atomic); !done) return done;
    if (auto done = write_release_file(root, "container-images.json", new_release, Writer::atomic); !done) return done;
    if (auto done = write_deployment_marker(root, new_release, Writer::atomic); !done) return done;
    if (auto done = lay_out_folders(root, new_release, 40); !done) return done;
    // Only the new release has this folder, so going back means removing it with nothing to put in
    // its place.
    for (auto name : {"extension/manifest.json", "extension/background.js"})
        if (auto done = write_release_file(root, name, new_release); !done) return done;
    return {};
}

Done install_new_release(const stdfs::path& root) {
    if (auto done = write_release_file(root, ".zephlin-prepared.json", new_release, Writer::record); !done) return done;
    return write_release_file(root, ".zephlin-dependencies.json", new_release, Writer::record);
}

Done start_new_release(const CutPlace& place) {
    // The database changes before the launch is recorded. A kill between the two leaves the new
    // database without its launch record, which matches neither whole tree.
    if (auto done = write(place.database, content_of("database", new_release)); !done) return done;
    return write_release_file(place.root, ".zephlin-launched.json", new_release, Writer::record);
}

// Marks may be empty: the steps of a repair get none, and then nothing is signalled.
void mark(const std::function<void()>& at) {
    if (at) at();
}

}  // namespace

std::span<const CutKindName> cut_kinds() { return kinds; }

// The pointer leads into the constant table and stays valid for the whole run; an unknown name
// gives null.
const CutKindName* find_cut_kind(std::string_view name) {
    for (const auto& kind : kinds)
        if (kind.name == name) return &kind;
    return nullptr;
}

// The database lies beside the root, not in it, so moving the root's files aside does not touch it
// and `place_listing` has to add it by itself.
CutPlace cut_place(const stdfs::path& folder) { return {folder / "root", folder / "volume" / "database"}; }

std::expected<void, std::string> lay_out_old_release(const CutPlace& place) {
    std::error_code error;
    // A path that does not exist is no error here, so the first layout works on an empty place. If
    // clearing fails nothing is written, as leftovers of an earlier cut would pass for a mixed
    // tree.
    stdfs::remove_all(place.root, error);
    if (!error) stdfs::remove_all(place.database.parent_path(), error);
    if (error) return std::unexpected("clearing the place: " + error.message());
    // Each later write runs only while `done` holds no problem, so the first failure is the one
    // returned.
    Done done = write_release_file(place.root, "docker-compose.yml", old_release);
    for (auto name : {"container-images.json", ".zephlin-prepared.json", ".zephlin-launched.json"})
        if (done) done = write_release_file(place.root, name, old_release);
    if (done) done = write_deployment_marker(place.root, old_release, Writer::in_place);
    if (done) done = lay_out_folders(place.root, old_release, 20);
    // Not the release's: they stay where they are through an update.
    if (done) done = write(place.root / ".env", "APP_PORT=3010\n");
    if (done) done = write(place.root / ".zephlin-engine.json", R"({"engine":"docker"})");
    if (done) done = write(place.database, content_of("database", old_release));
    if (!done) return std::unexpected(done.error().said);
    return {};
}

// The test compares moved.json with this list as a vector, so the order counts as well as the
// names. `.env` and `.zephlin-engine.json` are left out because an update does not move them.
std::vector<std::string> names_set_aside_from_old_release() {
    // The old release has no extension and no dependencies record.
    return {"docker-compose.yml", "container-images.json", ".zephlin-deployment", ".zephlin-prepared.json",
            ".zephlin-launched.json", "agent-computer", "shared"};
}

release_update::UpdateSteps file_update_steps(const CutPlace& place, CutKind kind, CutMarks marks) {
    using release_update::UpdateContext;
    release_update::UpdateSteps steps;
    // The steps are stored as copies of the lambdas, so the counts live behind shared pointers
    // that every copy uses. Each call of this function starts them again at 0, which a repair
    // nested in an update relies on.
    auto stops = std::make_shared<int>(0);
    auto starts = std::make_shared<int>(0);
    steps.step_announce = [](const UpdateContext&, release_update::UpdateStep) {};
    steps.step_stop = [=](const UpdateContext&) -> Done {
        const int stop = ++*stops;
        // The first stop opens the update. A second one comes only after the new release failed to
        // start, when the old one is about to be put back, so that is where the `put_back` part
        // begins.
        if (kind == CutKind::update && stop == 1) mark(marks.begins);
        if (kind == CutKind::put_back && stop == 2) mark(marks.begins);
        return {};
    };
    steps.step_saved_database = [](const UpdateContext&) -> std::expected<bool, Problem> { return true; };
    steps.step_back_up = [=](const UpdateContext&, const stdfs::path& dump) {
        auto done = copy_contents(place.database, dump);
        // Setting files aside lies between the back-up and the download, with no step of its own,
        // so this part is marked from the end of the one to the start of the other.
        if (kind == CutKind::set_aside) mark(marks.begins);
        return done;
    };
    steps.step_download = [=](const UpdateContext&) {
        if (kind == CutKind::set_aside) mark(marks.ended);
        return download_new_release(place.root);
    };
    steps.step_install = [=](const UpdateContext&) { return install_new_release(place.root); };
    steps.step_put_database_back = [=](const UpdateContext&, const stdfs::path& dump) {
        return copy_contents(dump, place.database);
    };
    // Without start values the start starts nothing (the repair's); so here too after the first.
    steps.step_start = [=](const UpdateContext& context) -> Done {
        const int start = ++*starts;
        // In a `put_back` run the second start comes once the old files and database are back,
        // which makes it the end of that part.
        if (start > 1 || !context.start) {
            if (kind == CutKind::put_back) mark(marks.ended);
            return {};
        }
        if (auto done = start_new_release(place); !done) return done;
        // Fails only after the new database and the launch record are written, so the put-back has
        // to undo those too.
        if (kind == CutKind::put_back) return std::unexpected(commands::make_problem("the new release did not start"));
        if (kind == CutKind::repair) {
            // As the next run of the program finds the root: the repair, then nothing more.
            mark(marks.begins);
            // The nested run gets no marks, so it cannot signal a part of its own, and no start
            // values, so its start step returns early instead of writing the new release again.
            auto repaired = release_update::restore_previous_version(
                place.root, UpdateContext{.root = place.root}, file_update_steps(place, CutKind::update));
            if (!repaired.result) return std::unexpected(repaired.result.error());
            mark(marks.ended);
        }
        return {};
    };
    return steps;
}

release_update::ReleaseUpdateOutcome run_cut_kind(const CutPlace& place, CutKind kind, CutMarks marks) {
    // The start values must be present, or `step_start` would take the run for a repair and skip
    // the new release. These steps never connect to the addresses.
    const release_update::UpdateContext context{
        .root = place.root,
        .start = release_update::StartValues{.api_url = "http://127.0.0.1:9/api",
                                           .gateway_ws_url = "ws://127.0.0.1:9/ws"}};
    auto outcome = release_update::run_release_update(place.root, context, file_update_steps(place, kind, marks));
    // No step runs after the whole update is finished, so its end is marked here, once
    // `run_release_update` has returned, whatever the outcome.
    if (kind == CutKind::update) mark(marks.ended);
    return outcome;
}

Listing place_listing(const CutPlace& place) {
    Listing out;
    std::error_code error;
    // An error ends the walk instead of throwing. It is then recorded under "(listing)", so a
    // listing broken off early cannot equal a complete one.
    for (stdfs::recursive_directory_iterator it(place.root, error), end; !error && it != end; it.increment(error)) {
        const auto relative = it->path().lexically_relative(place.root).generic_string();
        const auto status = it->symlink_status();
        if (status.type() == stdfs::file_type::symlink) {
            out[relative] = "link " + stdfs::read_symlink(it->path(), error).string();
        } else if (status.type() == stdfs::file_type::directory) {
            out[relative] = "folder";
        } else if (status.type() == stdfs::file_type::regular) {
            auto bytes = fs::read_file(it->path(), 1 << 20);
            out[relative] = bytes ? "file " + crypto::sha256_hex(*bytes) : "unreadable";
        } else {
            out[relative] = "other";
        }
    }
    if (error) out["(listing)"] = error.message();
    auto database = fs::read_file(place.database, 1 << 20);
    // "absent" stands for any failed read of the database, not just a missing file.
    out["(database)"] = database ? "file " + crypto::sha256_hex(*database) : "absent";
    return out;
}

// "+" marks a path only in `seen`, "~" one whose entry differs, "-" one only in `wanted`. With a
// and b seen, b (changed) and c wanted, the result is " +a ~b -c"; equal listings give an empty
// string.
std::string listing_difference(const Listing& seen, const Listing& wanted) {
    std::string out;
    for (const auto& [path, what] : seen) {
        auto it = wanted.find(path);
        if (it == wanted.end()) out += fmt::format(" +{}", path);
        else if (it->second != what) out += fmt::format(" ~{}", path);
    }
    for (const auto& [path, what] : wanted)
        if (!seen.contains(path)) out += fmt::format(" -{}", path);
    return out;
}

}  // namespace zephlin::reliability
