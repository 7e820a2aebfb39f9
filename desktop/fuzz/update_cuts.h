#pragma once
// The release update cut short. A test root with the release before the update, a database that is
// one file beside the root (as the stack's volume is), and the update's steps over them: the
// download, install and start lay out the new release (the start also migrates the database), the
// back-up copies the database into the dump and putting the database back copies it back. The set-
// aside, put-back and commit are the program's own.
//
// The child program (update_cutter_main.cpp) runs one cut kind and answers "r" on standard output
// when the part to cut begins and "d" when it has ended, then goes on to the end of the update and
// waits to be killed; update_cut_test.cpp kills it at a seeded random instant in between, repairs
// the root and compares full listings with the two whole trees.

#include "release_update/release_update.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::reliability {

enum class CutKind {
    set_aside,  // from the end of the back-up to the download: `set_previous_version_aside`
    put_back,   // the new release does not start: the way back, `put_previous_files_back` and the database
    update,     // the whole update, from the stop to the commit
    repair,     // an update cut at its start step, then the repair itself cut
};

struct CutKindName {
    std::string_view name;
    CutKind kind;
    bool may_end_updated;  // whether the new release is a whole outcome of this cut
};
std::span<const CutKindName> cut_kinds();
const CutKindName* find_cut_kind(std::string_view name);

struct CutPlace {
    std::filesystem::path root;      // <folder>/root
    std::filesystem::path database;  // <folder>/volume/database
};
CutPlace cut_place(const std::filesystem::path& folder);

// Replaces whatever is there with the release before the update and its database.
std::expected<void, std::string> lay_out_old_release(const CutPlace& place);

// Called where the cut part begins and where it ends (the child says "r" and "d").
struct CutMarks {
    std::function<void()> begins;
    std::function<void()> ended;
};

// The steps of one cut kind over the place. The put-back kind's first start fails; the repair
// kind's first start runs the repair (`restore_previous_version`) between its marks.
release_update::UpdateSteps file_update_steps(const CutPlace& place, CutKind kind, CutMarks marks = {});

// The kind's whole run: the update through `run_release_update` with those steps.
release_update::ReleaseUpdateOutcome run_cut_kind(const CutPlace& place, CutKind kind, CutMarks marks = {});

// Every entry of the root by relative path ("folder", "file <sha256>", "link <target>") and the
// database file as "(database)"; links are listed, never followed.
using Listing = std::map<std::string, std::string>;
Listing place_listing(const CutPlace& place);

// The entries that differ between two listings, for a failure message.
std::string listing_difference(const Listing& seen, const Listing& wanted);

// The names `moved.json` must list for the release before the update, in order.
std::vector<std::string> names_set_aside_from_old_release();

}  // namespace zephlin::reliability
