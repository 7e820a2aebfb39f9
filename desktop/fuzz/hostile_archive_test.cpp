// Hostile release archives through the real download path: each archive, made at test time by
// hostile_archives.py (and the committed ones in hostile/), is served by the fake
// code host and laid out by `download_release` into a fresh root beside a sentinel tree. Whatever
// the archive: nothing outside the root changes (full listings with contents, before and after), no
// link is followed or left in the root, the layout files are regular files, a refusal is a named
// failure that leaves the layout as it was, and memory stays bounded (peak printed).

#include "installation/distribution.h"
#include "installation/release_download.h"
#include "platform/crypto/crypto.h"
#include "testing/build_paths.h"
#include "testing/fake_release_host.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sys/resource.h>

namespace zephlin::installation {
namespace {

using zephlin::testing::FakeReleaseHost;
using zephlin::testing::TempDir;

// Every entry below `folder` with its kind, its link target or its contents' digest; links are
// listed, never followed.
std::vector<std::string> full_listing(const std::filesystem::path& folder, const std::filesystem::path& skip = {}) {
    std::vector<std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(folder); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        // The skipped folder gets no entry of its own either, and dropping the pending recursion
        // keeps its contents out, so whatever happens below it leaves the listing the same.
        if (!skip.empty() && it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        const auto relative = it->path().lexically_relative(folder).generic_string();
        // The status of the entry itself: `status()` would report what a link points to, and a
        // file swapped for a link to an equal file would go unseen.
        const auto status = it->symlink_status();
        std::string what;
        if (std::filesystem::is_symlink(status)) {
            what = "link " + std::filesystem::read_symlink(it->path()).string();
        } else if (std::filesystem::is_regular_file(status)) {
            what = "file " + crypto::sha256_hex(std::string_view(testing::read_file(it->path())));
        } else {
            // Folders, pipes and devices are told apart by their type number alone and never
            // opened, since reading a pipe could block.
            what = fmt::format("kind {}", static_cast<int>(status.type()));
        }
        out.push_back(relative + " " + what);
    }
    // Directory iteration has no promised order, so two listings compare equal only once sorted.
    std::sort(out.begin(), out.end());
    return out;
}

// On Linux `ru_maxrss` is in KiB and is the highest value of the whole process so far. It never
// falls, so a difference of two readings shows only growth beyond every earlier peak.
long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Case {
    std::string name;
    std::filesystem::path file;
    // "refused" fails the test when the archive is laid out, "installed" when it is turned down;
    // "either" accepts both outcomes but still checks everything else.
    std::string expect;  // refused, installed, either
    // The texts the compose file may have after a layout, each compared whole; empty means its
    // contents are not checked.
    std::vector<std::string> compose;
    // Puts links to the sentinel tree into the root before the download, to see whether it writes
    // through them.
    bool plant_links = false;
};

std::vector<Case> load_cases(const std::filesystem::path& folder) {
    std::vector<Case> cases;
    const auto list = nlohmann::json::parse(testing::read_file(folder / "cases.json"));
    for (const auto& item : list) {
        cases.push_back({item["name"], folder / item["file"].get<std::string>(), item["expect"],
                         item["compose"].get<std::vector<std::string>>(), item["plant_links"]});
    }
    // The committed archives have no entry in cases.json, so no outcome is demanded of them; the
    // rules about the root, the outside and named refusals still hold.
    const auto committed = testing::fuzz_dir() / "hostile";
    for (const auto& entry : std::filesystem::directory_iterator(committed)) {
        cases.push_back({"committed " + entry.path().filename().string(), entry.path(), "either", {}, false});
    }
    return cases;
}

// Only the start is compared, because a path or a reader's message follows it. A new kind of
// refusal, or a reworded one, has to be added here.
bool is_named_failure(const std::string& text) {
    for (std::string_view start : {"the download tried to write outside ", "the download has no docker-compose.yml",
                                   "the download is not readable: ", "could not read the download: ",
                                   "could not read a path in the download: "}) {
        if (text.starts_with(start)) return true;
    }
    return false;
}

class HostileArchives : public ::testing::Test {
protected:
    void SetUp() override { set_code_host_url_for_testing(host.base_url()); }
    // Undone after the test, since the fake host goes away with the fixture and its address would
    // lead nowhere.
    void TearDown() override { set_code_host_url_for_testing(std::nullopt); }

    FakeReleaseHost host;
    const std::string repository = installation::maker_release_repository();
};

TEST_F(HostileArchives, NothingEscapesTheRootAndRefusalsAreNamed) {
    TempDir made;
    const auto generator = testing::fuzz_dir() / "hostile_archives.py";
    // Needs python3 on the PATH; without it the shell's status is not 0 and the test stops here.
    ASSERT_EQ(std::system(fmt::format("python3 '{}' '{}'", generator.string(), made.path().string()).c_str()), 0);
    const auto cases = load_cases(made.path());
    // A short or empty case list would let the loop below pass having tried next to nothing.
    ASSERT_GT(cases.size(), 30u);
    const auto image_list = zephlin::testing::complete_image_list_json("v0.3.2");
    // A fixed path outside every temporary folder, which the listings cannot see, so it is looked
    // up on its own after each case.
    const auto absolute_target = std::filesystem::path("/tmp/zephlin-hostile-absolute");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        fresh.write("sentinel/file", "keep\n");
        fresh.write("sentinel/inner/docker-compose.yml", "sentinel\n");
        fresh.write("beside.txt", "beside\n");
        const auto root = fresh / "root";
        std::filesystem::create_directories(root);
        if (c.plant_links) {
            // The targets are relative to the root, so `../sentinel/file` is the sentinel beside
            // it. A write through one of these links changes that file's digest in the outside
            // listing.
            for (const char* name : {"docker-compose.yml", "container-images.json", ".zephlin-deployment"}) {
                std::filesystem::create_symlink("../sentinel/file", root / name);
            }
            std::filesystem::create_directory_symlink("../sentinel", root / "deploy");
        }
        // Taken after the sentinels are written and before the download, with the root left out
        // because it is expected to change.
        const auto outside_before = full_listing(fresh.path(), root);
        host.serve_release(repository, "v0.3.2", testing::read_file(c.file), image_list);
        const long peak_before = peak_kib();
        const auto laid_out = download_release(root, "v0.3.2");
        const long peak_after = peak_kib();
        std::printf("hostile archive %s: %s; peak resident memory %ld KiB (grew %ld KiB)\n", c.name.c_str(),
                    laid_out ? "laid out" : laid_out.error().c_str(), peak_after, peak_after - peak_before);
        // The limit is 96 MiB, as both readings are in KiB.
        if (c.name == "gzip_bomb" || c.name == "over_cap") {
            EXPECT_LT(peak_after - peak_before, 96 * 1024) << "the unpacking did not stop at the cap";
        }

        EXPECT_EQ(full_listing(fresh.path(), root), outside_before) << "something outside the root changed";
        // `symlink_status` also finds a link whose target is missing, which a plain `exists` on
        // the path would report as absent.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(absolute_target)));
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            const auto status = entry.symlink_status();
            // Only the planted folder link is excused. The three planted file links must be gone
            // or replaced by regular files, or the check below fails on them.
            if (c.plant_links && entry.path() == root / "deploy") continue;  // planted, never written through
            EXPECT_TRUE(std::filesystem::is_regular_file(status) || std::filesystem::is_directory(status))
                << entry.path() << " is neither a file nor a folder";
        }
        const auto compose = root / "docker-compose.yml";
        if (laid_out) {
            EXPECT_NE(c.expect, "refused") << "laid out an archive that must be refused";
            // The link itself is looked at, so a planted compose link that still points to a
            // regular file does not pass.
            ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(compose)));
            if (!c.compose.empty()) {
                // Equality with one whole listed text rules out a cut entry or a blend of two
                // entries.
                EXPECT_NE(std::find(c.compose.begin(), c.compose.end(), testing::read_file(compose)), c.compose.end())
                    << "the compose file is no whole entry: " << testing::read_file(compose);
            }
        } else {
            EXPECT_NE(c.expect, "installed") << laid_out.error();
            EXPECT_TRUE(is_named_failure(laid_out.error())) << laid_out.error();
            // With planted links the compose path was there before the download, so its absence
            // can be demanded only of the other cases.
            if (!c.plant_links) {
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(compose)));
            }
        }
    }
}

}  // namespace
}  // namespace zephlin::installation
