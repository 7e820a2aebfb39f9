/*
 * Checks how a release is laid out in a root, with a fake release host serving prepared archives
 * and image lists and temporary folders standing as roots. The fixture points the code host
 * address at that fake host, so a run passes through the real address building, downloading,
 * unpacking and file writing. Tests then compare the returned text, the files left in the root and
 * the host's request log, which shows what was fetched and in which order. The log grows through a
 * whole test, so later steps count from an earlier reading or expect running totals. Tables of
 * cases take a fresh folder where files left by one case could change the next.
 */
#include "installation/release_download.h"

#include "installation/distribution.h"
#include "installation/release_files.h"
#include "platform/http/download.h"
#include "testing/fake_release_host.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace zephlin::installation {
namespace {

using namespace std::chrono_literals;
using zephlin::testing::FakeReleaseHost;
using zephlin::testing::HostAnswer;
using zephlin::testing::make_tar_gz;
using zephlin::testing::read_file;
using zephlin::testing::TarEntry;
using zephlin::testing::TarEntryType;
using zephlin::testing::TempDir;

constexpr std::string_view release_compose_text = "services:\n  server:\n    image: ${SERVER_IMAGE}\n  worker:\n    image: ${SERVER_IMAGE}\n";
// Compared byte for byte with the marker an installation writes, so key order, spacing and the
// `pinned` field all matter here, not just the meaning of the JSON.
constexpr std::string_view marker_text = R"({"version":"v0.3.2","layout":["docker-compose.yml"],"pinned":false})";

// What the code host's tag archive holds: everything under one top folder.
std::string release_archive(std::string_view compose = release_compose_text) {
    // The entry under `deploy/` is a decoy. Without the top folder its key is
    // `deploy/docker-compose.yml`, which is not a layout file. If entries were matched by file
    // name alone, it would win as the later copy, and the root would end up with `services: {}`.
    return make_tar_gz({
        {"zephlin-0.3.2/", "", TarEntryType::folder},
        {"zephlin-0.3.2/README.md", "# Zephlin\n"},
        {"zephlin-0.3.2/docker-compose.yml", std::string(compose)},
        {"zephlin-0.3.2/deploy/docker-compose.yml", "services: {}\n"},
        {"zephlin-0.3.2/.env.example", "APP_PORT=3010\n"},
    });
}

// Lists direct children only. Passing `error` makes a folder that does not exist give an empty set
// instead of an exception, so an empty result means "no files here", not "the folder exists".
std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
    return names;
}

// Two waits allow three attempts: one at once, one after 200 ms and one after a further 600 ms.
// The two lengths differ so that the retry test can tell whether they are used in order.
Downloader quick_retries() {
    return [](std::string_view url) { return http::download_bytes_with_waits_for_testing(url, {200ms, 600ms}); };
}

class ReleaseDownload : public ::testing::Test {
protected:
    void SetUp() override { set_code_host_url_for_testing(host.base_url()); }
    // The address is set outside the fixture and would outlive it. It is put back while `host`
    // still exists, so no later test is sent to a host that has gone.
    void TearDown() override { set_code_host_url_for_testing(std::nullopt); }

    // Only names the path; nothing creates the folder here. A test that writes nothing below it
    // first therefore also covers the creation of the root.
    std::filesystem::path root() const { return base / "root"; }
    std::string archive_path(std::string_view tag = "v0.3.2") const { return FakeReleaseHost::archive_path(repository, tag); }
    std::string list_path(std::string_view tag = "v0.3.2") const { return FakeReleaseHost::image_list_path(repository, tag); }
    void serve(std::string archive = release_archive()) {
        host.serve_release(repository, "v0.3.2", std::move(archive), image_list);
    }
    // Lays out the current release in the root, as a finished installation leaves it.
    void install_current() {
        base.write("root/docker-compose.yml", release_compose_text);
        base.write("root/container-images.json", image_list);
        base.write("root/.zephlin-deployment", marker_text);
    }

    FakeReleaseHost host;
    TempDir base;
    // Roots without a `.zephlin-distribution.json` fetch from this repository, so the paths served
    // by the fixture have to be built from it.
    const std::string repository = maker_release_repository();
    const std::string image_list = zephlin::testing::complete_image_list_json("v0.3.2");
};

TEST_F(ReleaseDownload, AFreshRootGetsExactlyTheReleaseFiles) {
    serve();
    // Goes through `download_release`, so the program's own downloader is covered here; the tests
    // that need retries or failures pass `quick_retries()` instead.
    ASSERT_TRUE(download_release(root(), "v0.3.2"));
    EXPECT_EQ(names_in(root()), (std::set<std::string>{"docker-compose.yml", "container-images.json", ".zephlin-deployment"}));
    EXPECT_EQ(read_file(root() / "docker-compose.yml"), release_compose_text);
    EXPECT_EQ(read_file(root() / "container-images.json"), image_list) << "the list is stored byte for byte";
    EXPECT_EQ(read_file(root() / ".zephlin-deployment"), marker_text);
    // Closes the loop: the marker just written, together with the compose file, must satisfy the
    // check that decides whether a download is needed.
    EXPECT_FALSE(deployment_needs_download(root(), "v0.3.2"));

    const auto requests = host.requests();
    // Stops the test before the indexing below if a request is missing. The exact count also rules
    // out a repeated fetch, and the two paths show that the archive comes before the image list.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, archive_path());
    EXPECT_EQ(requests[1].path, list_path());
    for (const auto& request : requests) EXPECT_EQ(request.header("User-Agent"), "zephlin-desktop");
}

TEST_F(ReleaseDownload, RetriesOnlyWhatMayPassAndSpacesThem) {
    const std::string url = host.url(archive_path());
    const auto busy = HostAnswer{503, "busy", {}, std::nullopt};
    const auto fine = HostAnswer{200, release_archive(), {}, std::nullopt};
    // Announces the full archive length but sends 10 bytes, so the body breaks off under a 200
    // status. The download must notice this from the length, as the status alone looks like
    // success.
    const auto cut = HostAnswer{200, release_archive().substr(0, 10), {}, release_archive().size()};
    // `requests` is the number of archive requests expected for the case. An empty `failure` means
    // success, except for answers with an announced length, whose error is checked in pieces
    // because its middle part depends on the transport.
    struct Case {
        const char* name;
        std::vector<HostAnswer> answers;
        std::size_t requests;
        std::optional<std::string> failure;
    };
    // In the cases of three failures a good answer waits in fourth place. A fourth attempt would
    // reach it and succeed, so the limit of three shows in the result as well as in the count.
    const Case cases[] = {
        {"not found", {HostAnswer{404, "no", {}, std::nullopt}}, 1,
         "could not fetch v0.3.2: " + url + " answered 404 Not Found. Is that a released version?"},
        // Only a missing archive asks about the version; a busy host or a cut connection does not.
        {"busy three times", {busy, busy, busy, fine}, 3,
         "could not fetch v0.3.2: " + url + " answered 503 Service Unavailable (3 attempts)"},
        {"cut short three times", {cut, cut, cut, fine}, 3, std::nullopt},
        {"busy once", {busy, fine}, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir fresh;
        host.serve(archive_path(), c.answers);
        host.serve_body(list_path(), image_list);
        // The host is shared by all the cases and keeps its log, so the earlier archive requests
        // are subtracted. The same number is the index of this case's first request when the waits
        // are measured.
        const auto before = host.requests_for(archive_path()).size();
        auto installed = install_release(fresh / "root", "v0.3.2", quick_retries());
        const auto requests = host.requests_for(archive_path());
        ASSERT_EQ(requests.size() - before, c.requests) << c.name;
        // Tested before `c.failure`, since the cut case has no failure text and would otherwise
        // fall through to the branch that expects success.
        if (c.answers.front().announced_length) {
            ASSERT_FALSE(installed) << c.name;
            EXPECT_TRUE(installed.error().starts_with("could not fetch v0.3.2: the download did not finish: ")) << installed.error();
            EXPECT_TRUE(installed.error().ends_with(" (3 attempts). The connection to the release host failed: check the "
                                                    "internet connection, proxy or firewall."))
                << installed.error();
            EXPECT_FALSE(read_deployment_marker(fresh / "root")) << c.name;
        } else if (c.failure) {
            ASSERT_FALSE(installed) << c.name;
            EXPECT_EQ(installed.error(), *c.failure) << c.name;
            EXPECT_FALSE(read_deployment_marker(fresh / "root")) << c.name;
        } else {
            EXPECT_TRUE(installed) << c.name << ": " << (installed ? "" : installed.error());
            EXPECT_EQ(read_file(fresh / "root" / ".zephlin-deployment"), marker_text) << c.name;
        }
        if (c.requests == 3) {
            // The injected waits, in order: at least 200 ms, then at least 600 ms.
            EXPECT_GE(requests[before + 1].at - requests[before].at, 200ms) << c.name;
            EXPECT_GE(requests[before + 2].at - requests[before + 1].at, 600ms) << c.name;
        }
    }
}

TEST_F(ReleaseDownload, UnsafeArchivesWriteNothingOutsideTheRoot) {
    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
        std::string failure;
    };
    // `ROOT` stands for the root's path, which is known only once the case has its temporary
    // folder; the loop puts the real path in before comparing.
    const std::string outside = "the download tried to write outside ROOT: ";
    const std::string no_compose = "the download has no docker-compose.yml";
    // For `top/a/../../x` the top folder is dropped, leaving `a/../../x`, and the first `..` ends
    // the unpacking. The link and folder cases have the right key but are not regular files, so
    // they are read past. A bare `docker-compose.yml` loses its only part as the top folder and
    // leaves nothing. Those four end with the missing compose file, not with the outside text.
    const Case cases[] = {
        {"climbs out past the top folder", {{"top/../../x", "evil"}}, outside + "top/../../x"},
        {"climbs out from a folder", {{"top/a/../../x", "evil"}}, outside + "top/a/../../x"},
        {"climbs out with backslashes", {{"top\\..\\..\\x", "evil"}}, outside + "top\\..\\..\\x"},
        {"a root after a drive", {{"C:/docker-compose.yml", "evil"}}, outside + "C:/docker-compose.yml"},
        {"a drive below the top folder", {{"top/C:/docker-compose.yml", "evil"}}, outside + "top/C:/docker-compose.yml"},
        {"a compose link", {{"top/docker-compose.yml", "", TarEntryType::symlink, "../../outside.txt"}}, no_compose},
        {"a compose hard link", {{"top/docker-compose.yml", "", TarEntryType::hardlink, "/etc/passwd"}}, no_compose},
        {"a compose folder", {{"top/docker-compose.yml/", "", TarEntryType::folder}}, no_compose},
        {"a compose file beside the top folder", {{"docker-compose.yml", "evil"}}, no_compose},
    };
    for (const auto& c : cases) {
        TempDir fresh;
        fresh.write("outside.txt", "keep");
        const auto root = fresh / "root";
        host.serve_body(archive_path(), make_tar_gz(c.entries));
        host.serve_body(list_path(), image_list);
        // Runs the whole installation rather than `unpack_release` alone, so the case also shows
        // that a refused archive stops the steps that follow it.
        auto unpacked = install_release(root, "v0.3.2", quick_retries());
        ASSERT_FALSE(unpacked) << c.name;
        std::string expected = c.failure;
        if (auto at = expected.find("ROOT"); at != std::string::npos) expected.replace(at, 4, root.string());
        EXPECT_EQ(unpacked.error(), expected) << c.name;
        // The root appears although nothing was laid out, because it is made before unpacking
        // starts. Any other new name beside it would be an entry that got out.
        EXPECT_EQ(names_in(fresh.path()), (std::set<std::string>{"outside.txt", "root"})) << c.name;
        EXPECT_EQ(read_file(fresh / "outside.txt"), "keep") << c.name;
        EXPECT_TRUE(names_in(root).empty()) << c.name << ": no image list, no marker";
    }
    // The image list was on offer in each case, so an empty log shows that the failure came before
    // it was asked for.
    EXPECT_TRUE(host.requests_for(list_path()).empty());
}

// Each of the three files takes its turn as a link to a file outside the root. Writing through the
// link would change `outside.txt`; renaming a finished temporary file over it replaces the link
// itself.
TEST_F(ReleaseDownload, LinksPlantedInTheRootAreReplacedNotFollowed) {
    serve();
    for (const char* planted : {"docker-compose.yml", "container-images.json", ".zephlin-deployment"}) {
        TempDir fresh;
        fresh.write("outside.txt", "keep");
        const auto root = fresh / "root";
        std::filesystem::create_directories(root);
        std::filesystem::create_symlink(fresh / "outside.txt", root / planted);
        auto installed = install_release(root, "v0.3.2", quick_retries());
        ASSERT_TRUE(installed) << planted << ": " << (installed ? "" : installed.error());
        EXPECT_EQ(read_file(fresh / "outside.txt"), "keep") << planted;
        // `is_symlink` looks at the path itself without following it, so it tells a replaced link
        // from one that still points to a file.
        EXPECT_FALSE(std::filesystem::is_symlink(root / planted)) << planted;
        EXPECT_EQ(names_in(root), (std::set<std::string>{"docker-compose.yml", "container-images.json", ".zephlin-deployment"}))
            << planted;
        EXPECT_EQ(read_file(root / "docker-compose.yml"), release_compose_text) << planted;
    }
}

TEST_F(ReleaseDownload, EntryPathsAndTheirLimits) {
    // One byte over the cap: 16 * 1024 * 1024 + 1 = 16777217. The expected message names the cap,
    // 16777216, not the size of the entry.
    const std::string big(max_layout_entry_bytes + 1, 'x');
    struct Case {
        const char* name;
        std::string archive;
        std::optional<std::string> failure;  // none: docker-compose.yml holds "ok"
    };
    // In the last-copy case both entries have the same key, so `first` must give way to `ok`. In
    // the climb case a good compose entry comes first and still must not reach the disk, because
    // the archive is read to its end before anything is written.
    const Case cases[] = {
        {"a dot part", make_tar_gz({{"top/./docker-compose.yml", "ok"}}), std::nullopt},
        {"doubled separators", make_tar_gz({{"top//docker-compose.yml", "ok"}}), std::nullopt},
        {"backslashes", make_tar_gz({{"top\\docker-compose.yml", "ok"}}), std::nullopt},
        {"the last of two copies wins", make_tar_gz({{"top/docker-compose.yml", "first"}, {"top/docker-compose.yml", "ok"}}),
         std::nullopt},
        {"a climb after the compose file writes nothing",
         make_tar_gz({{"top/docker-compose.yml", "ok"}, {"top/../x", "evil"}}),
         "the download tried to write outside ROOT: top/../x"},
        {"a compose file over the cap", make_tar_gz({{"top/docker-compose.yml", big}}),
         "could not read the download: the entry is larger than " + std::to_string(max_layout_entry_bytes) + " bytes"},
    };
    for (const auto& c : cases) {
        TempDir root;
        // Called directly on an existing folder, so neither the host nor a marker plays a part and
        // the folder's contents come from unpacking alone.
        auto unpacked = unpack_release(root.path(), c.archive);
        if (!c.failure) {
            ASSERT_TRUE(unpacked) << c.name << ": " << unpacked.error();
        } else {
            ASSERT_FALSE(unpacked) << c.name;
            std::string expected = *c.failure;
            if (auto at = expected.find("ROOT"); at != std::string::npos) expected.replace(at, 4, root.path().string());
            EXPECT_EQ(unpacked.error(), expected) << c.name;
        }
        if (!c.failure) {
            EXPECT_EQ(read_file(root / "docker-compose.yml"), "ok") << c.name;
            EXPECT_EQ(names_in(root.path()), (std::set<std::string>{"docker-compose.yml"})) << c.name << ": no temporary file left";
        } else {
            EXPECT_TRUE(names_in(root.path()).empty()) << c.name;
        }
    }
    // Bytes that are no gzip stream, and a gzip stream that is no tar archive.
    TempDir root;
    auto not_gzip = unpack_release(root.path(), "plain bytes");
    ASSERT_FALSE(not_gzip);
    EXPECT_TRUE(not_gzip.error().starts_with("the download is not readable: ")) << not_gzip.error();
    // The length is passed because the bytes contain zeros. Built from the pointer alone, the
    // string would end at the first zero, after three bytes, and the test would check a much
    // shorter input.
    const std::string gzip_text("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x28\xc9\xc8\x2c\x56"
                                "\x00\xa2\xbc\x7c\x85\x92\xc4\x22\x85\xc4\xa2\xe4\x8c\xcc\xb2\x54\x85\xc4\x12\x85\xc4\x9c"
                                "\x9c\x8c\x51\x35\xa3\x6a\x86\x88\x1a\x00\x68\x0c\xc6\x87\xd0\x02\x00\x00",
                                62);
    auto not_tar = unpack_release(root.path(), gzip_text);
    ASSERT_FALSE(not_tar);
    EXPECT_TRUE(not_tar.error().starts_with("the download is not readable: ")) << not_tar.error();
}

TEST_F(ReleaseDownload, NothingBelowALayoutFileAndARefusedArchiveKeepsTheLayout) {
    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
        std::optional<std::string> failure;  // none: docker-compose.yml holds "new"
    };
    // A file at `docker-compose.yml/x` would need a folder where the compose file belongs, so such
    // entries must have no effect before or after the real one. The case without entries marks the
    // damaged archive, which the loop builds itself; its failure is only the beginning of the
    // message, as the cause after it varies.
    const Case cases[] = {
        {"an entry below the compose file alone", {{"top/docker-compose.yml/x", "evil"}},
         "the download has no docker-compose.yml"},
        {"an entry below the compose file before it",
         {{"top/docker-compose.yml/x", "evil"}, {"top/docker-compose.yml", "new"}}, std::nullopt},
        {"an entry below the compose file after it",
         {{"top/docker-compose.yml", "new"}, {"top/docker-compose.yml/a/b", "evil"}}, std::nullopt},
        {"a climb after the compose file", {{"top/docker-compose.yml", "new"}, {"top/../x", "evil"}},
         "the download tried to write outside ROOT: top/../x"},
        {"a damaged archive after the compose file", {}, "could not read the download: "},
    };
    for (const auto& c : cases) {
        // A root that an earlier installation laid out, and a fresh one.
        for (const bool installed : {true, false}) {
            TempDir root;
            if (installed) root.write("docker-compose.yml", "old");
            std::string archive = make_tar_gz(c.entries);
            if (c.entries.empty()) {
                // A good compose entry, then the stream cut off inside the next entry.
                std::string noise(4 * 1024 * 1024, '\0');
                // A fixed start value gives the same bytes on every run. The top byte of the state
                // is taken because the low bits of such a generator repeat after short periods.
                // Noise hardly compresses, so the 4 MiB entry fills nearly all of the archive.
                std::uint32_t state = 12345;
                for (auto& byte : noise) byte = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
                const std::string whole = make_tar_gz({{"top/docker-compose.yml", "new"}, {"top/README.md", noise}});
                // Drops the last tenth, roughly 400 KB of a stream a little over 4 MiB. The cut
                // thus falls inside the noise, well after the complete compose entry; a block of
                // zeros would have shrunk too far to rely on that.
                archive = whole.substr(0, whole.size() - whole.size() / 10);
            }
            auto unpacked = unpack_release(root.path(), archive);
            const auto names = names_in(root.path());
            if (!c.failure) {
                ASSERT_TRUE(unpacked) << c.name << ": " << unpacked.error();
                EXPECT_EQ(read_file(root / "docker-compose.yml"), "new") << c.name;
            } else {
                ASSERT_FALSE(unpacked) << c.name;
                std::string expected = *c.failure;
                if (auto at = expected.find("ROOT"); at != std::string::npos) expected.replace(at, 4, root.path().string());
                EXPECT_TRUE(unpacked.error().starts_with(expected)) << c.name << ": " << unpacked.error();
                if (installed) {
                    // `new` was read in full before the failure, so finding `old` shows that
                    // writing waits for the whole archive.
                    EXPECT_EQ(read_file(root / "docker-compose.yml"), "old") << c.name;
                } else {
                    EXPECT_TRUE(names.empty()) << c.name;
                }
            }
            std::error_code error;
            EXPECT_FALSE(std::filesystem::is_directory(root / "docker-compose.yml", error)) << c.name;
            // At most the compose file itself may be there; a second name would be a temporary
            // file left behind.
            EXPECT_LE(names.size(), 1u) << c.name;
        }
    }
}

// The steps build on one root and one request log, so their order matters: the counts below are
// totals since the start of the test.
TEST_F(ReleaseDownload, AMarkerDecidesWhatIsFetchedAgain) {
    serve();
    // Another release is laid out: only Start moves it.
    install_current();
    base.write("root/.zephlin-deployment", R"({"version":"v0.3.1","layout":["docker-compose.yml"]})");
    auto refused = install_release(root(), "v0.3.2", quick_retries());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "v0.3.1 is installed here, and only Start moves it to v0.3.2");
    // The release is being served, so the empty log shows that the marker is judged before
    // anything is fetched.
    EXPECT_TRUE(host.requests().empty());

    // The release is laid out: only the image list is fetched again; the compose file stays.
    install_current();
    // The added line makes the local file differ from the one in the archive, so laying the
    // archive out again would be noticed.
    base.write("root/docker-compose.yml", std::string(release_compose_text) + "# edited\n");
    ASSERT_TRUE(install_release(root(), "v0.3.2", quick_retries()));
    ASSERT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(host.requests()[0].path, list_path());
    EXPECT_EQ(read_file(root() / "docker-compose.yml"), std::string(release_compose_text) + "# edited\n");

    // Its compose file is gone: the whole release is laid out again, so Install repairs it.
    std::filesystem::remove(root() / "docker-compose.yml");
    EXPECT_TRUE(deployment_needs_download(root(), "v0.3.2"));
    ASSERT_TRUE(install_release(root(), "v0.3.2", quick_retries()));
    EXPECT_EQ(read_file(root() / "docker-compose.yml"), release_compose_text);
    // This is the first archive request of the test; the refused run and the run that refreshed
    // the list added none.
    EXPECT_EQ(host.requests_for(archive_path()).size(), 1u);

    // A release of the generation that ran the server on the host is replaced whatever it names.
    base.write("root/docker-compose.yml", "services:\n  server:\n  app:\n");
    // An older version in the marker is not refused here as v0.3.1 was above, because the refusal
    // applies only to releases that run the server in a container.
    base.write("root/.zephlin-deployment", R"({"version":"v0.2.0","layout":["docker-compose.yml"]})");
    ASSERT_TRUE(install_release(root(), "v0.3.2", quick_retries()));
    EXPECT_EQ(read_file(root() / ".zephlin-deployment"), marker_text);
    EXPECT_EQ(read_file(root() / "docker-compose.yml"), release_compose_text);
}

TEST_F(ReleaseDownload, ABadImageListNeverReplacesTheGoodOne) {
    install_current();
    const std::string missing_bot = zephlin::testing::image_list_json(
        "v0.3.2", {{"server", "r/server:1"}, {"supervisor", "r/supervisor:1"}, {"agent-computer", "r/computer:1"},
                   {"agent-langgraph", "r/langgraph:1"}});
    // All five services are present, so only the check of the reference itself can refuse this
    // list.
    const std::string option_reference = zephlin::testing::image_list_json(
        "v0.3.2", {{"server", "--privileged"}, {"supervisor", "r/s:1"}, {"agent-computer", "r/c:1"}, {"agent-bot", "r/b:1"},
                   {"agent-langgraph", "r/l:1"}});
    struct Case {
        const char* name;
        HostAnswer answer;
        std::string failure;
    };
    const std::string url = host.url(list_path());
    // The first three answers arrive with status 200, so the content has to be checked after a
    // successful download. Only the beginning of each message is compared, which leaves room for
    // the parser's own wording after `is not readable: `.
    const Case cases[] = {
        {"no agent-bot", {200, missing_bot, {}, std::nullopt}, "container-images.json for v0.3.2 names no agent-bot image."},
        {"a reference that reads as an option",
         {200, option_reference, {}, std::nullopt},
         "the image list for v0.3.2 is not readable: the image of server: \"--privileged\" is not a valid image reference"},
        {"not JSON", {200, "<html>", {}, std::nullopt}, "the image list for v0.3.2 is not readable: "},
        {"gone", {410, "", {}, std::nullopt}, "could not fetch the image list for v0.3.2: " + url + " answered 410 Gone"},
    };
    for (const auto& c : cases) {
        host.serve(list_path(), {c.answer});
        // Fetches just the list, so the file compared below can have been changed only by this
        // step.
        auto fetched = fetch_image_list(root(), "v0.3.2", quick_retries());
        ASSERT_FALSE(fetched) << c.name;
        EXPECT_TRUE(fetched.error().starts_with(c.failure)) << c.name << ": " << fetched.error();
        EXPECT_EQ(read_file(root() / "container-images.json"), image_list) << c.name;
    }
}

TEST_F(ReleaseDownload, TagsAndRepositoriesShapeTheAddresses) {
    EXPECT_EQ(release_archive_url("acme/stack", "v1.2.3"), host.base_url() + "/acme/stack/archive/refs/tags/v1.2.3.tar.gz");
    EXPECT_EQ(release_image_list_url("acme/stack", "v1.2.3"),
              host.base_url() + "/acme/stack/releases/download/v1.2.3/container-images.json");

    // The root's distribution names the repository.
    base.write("root/.zephlin-distribution.json", R"({"distributionId":"acme","repository":"acme/stack","channel":"beta"})");
    host.serve_release("acme/stack", "v1.2.3", release_archive(), zephlin::testing::complete_image_list_json("v1.2.3"));
    ASSERT_TRUE(install_release(root(), "v1.2.3", quick_retries()));
    EXPECT_EQ(host.requests().size(), 2u);

    // A tag that could change the address or the path is refused before any request.
    for (const char* tag : {"../v1", "..", ".", "", "v1/x", "v1?x=1", "v1 ", "v1\n"}) {
        auto refused = install_release(root(), tag, quick_retries());
        ASSERT_FALSE(refused) << tag;
        // Only the ending is compared, since the tag comes first as a JSON string, in which the
        // line break of `v1\n` is escaped.
        EXPECT_TRUE(refused.error().ends_with(" is not a usable release tag")) << refused.error();
    }
    EXPECT_EQ(host.requests().size(), 2u);
    EXPECT_TRUE(is_usable_release_tag("v1.0.0-rc.1+build_7"));
    // The two sides of the length limit: 128 characters pass and 129 do not.
    EXPECT_TRUE(is_usable_release_tag(std::string(128, 'a')));
    EXPECT_FALSE(is_usable_release_tag(std::string(129, 'a')));

    // A distribution that cannot be read stops the download with its own text.
    base.write("root/.zephlin-distribution.json", R"({"distributionId":"acme","repository":"acme/stack/x","channel":"beta"})");
    auto bad = install_release(root(), "v1.2.3", quick_retries());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid configured distribution");
}

}  // namespace
}  // namespace zephlin::installation
