/*
 * Tests the distribution record and the release lookup against real files in temporary roots and a
 * fake code host. The record tests need no host: they write a file, read it back and compare the
 * value or the failure text. The lookup tests share a fixture that points the API address at the
 * fake host and restores it afterwards. They check the answered tag and, where it matters, how
 * many requests reached the host, because keeping a laid out release must not touch the network.
 */
#include "installation/distribution.h"

#include "testing/fake_release_host.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

namespace zephlin::installation {
namespace {

using Answer = std::expected<std::string, std::string>;

using zephlin::testing::FakeReleaseHost;
using zephlin::testing::HostAnswer;
using zephlin::testing::TempDir;

// The `worker` service is what sets this apart from the text used below for a release that runs
// the server on the host, which lists `server` alone.
constexpr std::string_view compose_text = "services:\n  server:\n  worker:\n";

// Covers the defaults twice: through an empty root, and directly through
// `distribution_with_defaults` with absent, empty and given arguments.
TEST(Distribution, DefaultsWhenTheFileIsMissing) {
    const auto maker = maker_release_repository();
    // The build's repository is a setting, so its value is not spelled out here. A build without
    // an owner/name pair stops the test at this point.
    ASSERT_NE(maker.find('/'), std::string::npos);
    TempDir root;
    auto read = read_distribution(root.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (Distribution{maker, maker, "stable", {}}));

    struct Case {
        std::optional<std::string_view> id, repository, channel;
        Distribution expected;
    };
    // Absent and empty arguments must give the same result. The third case shows the id following
    // the given repository, and the last shows that three given values are all kept.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, {maker, maker, "stable", {}}},
        {"", "", "", {maker, maker, "stable", {}}},
        {std::nullopt, "acme/stack", std::nullopt, {"acme/stack", "acme/stack", "stable", {}}},
        {"mine", "acme/stack", "beta", {"mine", "acme/stack", "beta", {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(distribution_with_defaults(c.id, c.repository, c.channel), c.expected);
}

// Each case pairs a file's text with the value or failure it must give. Cases with a bad
// repository, channel or id are well-formed JSON, so they get past the reader and fail in the
// checks after it.
TEST(Distribution, ReadsAndChecksTheFile) {
    struct Case {
        const char* name;
        std::string text;
        std::expected<Distribution, std::string> read;
    };
    // Pastes its arguments into the JSON without escaping them, so they must hold no quotes or
    // backslashes. The defaults are valid, which leaves the one value a case changes as the cause
    // of its failure.
    const auto with = [](std::string_view repository, std::string_view channel = "beta", std::string_view id = "acme") {
        return R"({"distributionId":")" + std::string(id) + R"(","repository":")" + std::string(repository) +
               R"(","channel":")" + std::string(channel) + "\"}";
    };
    const std::string invalid = "invalid configured distribution";
    const Case cases[] = {
        {"plain", with("acme/stack"), Distribution{"acme", "acme/stack", "beta", {}}},
        {"with capabilities",
         R"({"distributionId":"d","repository":"A.b_c-1/x.y","channel":"c","intelligenceCapabilities":["chat","tools"]})",
         Distribution{"d", "A.b_c-1/x.y", "c", {"chat", "tools"}}},
        {"two slashes", with("a/b/c"), std::unexpected(invalid)},
        {"no owner", with("/stack"), std::unexpected(invalid)},
        {"no name", with("acme/"), std::unexpected(invalid)},
        {"no slash", with("stack"), std::unexpected(invalid)},
        {"a space", with("acme/my stack"), std::unexpected(invalid)},
        {"a climbing owner", with("../stack"), std::unexpected(invalid)},
        {"a dot name", with("acme/."), std::unexpected(invalid)},
        {"a blank channel", with("acme/stack", "  "), std::unexpected(invalid)},
        {"an empty id", with("acme/stack", "beta", ""), std::unexpected(invalid)},
        {"an extra key", R"({"distributionId":"d","repository":"a/b","channel":"c","mirror":"x"})",
         std::unexpected("invalid .zephlin-distribution.json: unknown field `mirror`, expected one of `distributionId`, "
                         "`repository`, `channel`, `intelligenceCapabilities`")},
        {"a missing channel", R"({"distributionId":"d","repository":"a/b"})",
         std::unexpected("invalid .zephlin-distribution.json: missing field `channel`")},
        // The reader's own wording follows; only the prefix is ours.
        {"not JSON", "{", std::unexpected("invalid .zephlin-distribution.json: ")},
    };
    // Each case gets a new root, so no file from an earlier case can affect it.
    for (const auto& c : cases) {
        TempDir root;
        root.write(".zephlin-distribution.json", c.text);
        const auto read = read_distribution(root.path());
        if (c.read) {
            ASSERT_TRUE(read) << c.name << ": " << read.error();
            EXPECT_EQ(*read, *c.read) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            // An expected text that ends in ": " is taken as a prefix: the failure must start with
            // it and be longer, so an empty reader text would fail the test. Other texts must
            // match exactly.
            if (c.read.error().ends_with(": ")) {
                EXPECT_TRUE(read.error().starts_with(c.read.error()) && read.error().size() > c.read.error().size())
                    << read.error();
            } else {
                EXPECT_EQ(read.error(), c.read.error()) << c.name;
            }
        }
    }
    // Other read failures give the file system's text, not a parse failure.
    TempDir blocked;
    // A directory under the record's name exists but can't be read as a file, so the failure is
    // not `not_found` and the defaults must not hide it.
    std::filesystem::create_directories(blocked / ".zephlin-distribution.json");
    const auto read = read_distribution(blocked.path());
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().starts_with("invalid")) << read.error();
}

// Starts a fake code host for each test and sends the lookup to it. The override is shared by the
// whole process, so it is cleared in `TearDown`; otherwise later tests would ask a host that is
// gone.
class LatestRelease : public ::testing::Test {
protected:
    void SetUp() override { set_code_host_api_url_for_testing(host.base_url()); }
    void TearDown() override { set_code_host_api_url_for_testing(std::nullopt); }
    std::string latest_path() const { return FakeReleaseHost::latest_release_path(repository); }

    FakeReleaseHost host;
    // A root without a distribution record falls back to this repository, so its path is the one
    // the host must serve.
    const std::string repository = maker_release_repository();
};

// Runs the whole network path for good tags, refused tags, unreadable bodies and an HTTP failure,
// and compares the full failure text each time.
TEST_F(LatestRelease, AnswersTheTagOfTheCodeHost) {
    const std::string url = host.url(latest_path());
    struct Case {
        const char* name;
        HostAnswer answer;
        std::expected<std::string, std::string> tag;
    };
    const auto answer = [](std::string body) { return HostAnswer{200, std::move(body), {}, std::nullopt}; };
    // The two long tags mark the length limit: 128 characters pass and 129 are refused. Blank tags
    // and tags with spaces around them have different texts, since a tag is checked as sent and
    // not trimmed.
    const Case cases[] = {
        {"a release", answer(zephlin::testing::latest_release_answer(repository, "v0.3.3")), "v0.3.3"},
        {"a long plain tag", answer(zephlin::testing::latest_release_answer(repository, std::string(128, '1'))),
         std::string(128, '1')},
        {"a pre-release with build", answer(R"({"tag_name":"v1.0.0-rc.1+b_2"})"), "v1.0.0-rc.1+b_2"},
        {"a blank tag", answer(R"({"tag_name":" "})"), std::unexpected("the latest Zephlin release has no version tag")},
        {"an empty tag", answer(R"({"tag_name":""})"), std::unexpected("the latest Zephlin release has no version tag")},
        {"spaces around the tag", answer(R"({"tag_name":" v0.3.3 "})"),
         std::unexpected("the latest Zephlin release has an unusable version tag")},
        {"a climbing tag", answer(R"({"tag_name":"../../v1"})"),
         std::unexpected("the latest Zephlin release has an unusable version tag")},
        {"two dots", answer(R"({"tag_name":".."})"), std::unexpected("the latest Zephlin release has an unusable version tag")},
        {"a query", answer(R"({"tag_name":"v1?x"})"), std::unexpected("the latest Zephlin release has an unusable version tag")},
        {"a tag too long", answer(R"({"tag_name":")" + std::string(129, 'v') + "\"}"),
         std::unexpected("the latest Zephlin release has an unusable version tag")},
        {"no tag", answer(R"({"name":"v1"})"),
         std::unexpected("the latest Zephlin release is not readable: missing field `tag_name`")},
        {"a number for a tag", answer(R"({"tag_name":3})"),
         std::unexpected("the latest Zephlin release is not readable: invalid type: integer `3`, expected a string")},
        {"not found", {404, "{}", {}, std::nullopt},
         std::unexpected("could not find the latest Zephlin release: " + url + " answered 404 Not Found")},
    };
    for (const auto& c : cases) {
        // The root stays empty: with no marker to keep, each case has to ask the host.
        TempDir root;
        host.serve(latest_path(), {c.answer});
        EXPECT_EQ(fetch_latest_release(root.path()), c.tag) << c.name;
    }
    // Checked once after the loop, over the requests of all the cases together.
    for (const auto& request : host.requests()) EXPECT_EQ(request.header("User-Agent"), "zephlin-desktop");
}

// The record's repository, not the build's, must appear in the requested path.
TEST_F(LatestRelease, AskedForTheRootsOwnRepository) {
    TempDir root;
    root.write(".zephlin-distribution.json", R"({"distributionId":"acme","repository":"acme/stack","channel":"beta"})");
    host.serve_latest_release("acme/stack", "v2.0.0");
    EXPECT_EQ(fetch_latest_release(root.path()), Answer("v2.0.0"));
    ASSERT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(host.requests()[0].path, "/repos/acme/stack/releases/latest");

    // Without a slash the repository is refused before an address is built, so the request count
    // below stays at 1.
    root.write(".zephlin-distribution.json", R"({"distributionId":"acme","repository":"acme","channel":"beta"})");
    EXPECT_EQ(fetch_latest_release(root.path()), Answer(std::unexpected("invalid configured distribution")));
    EXPECT_EQ(host.requests().size(), 1u);
}

// Pairs markers with the files beside them. The host offers v9.9.9 and the markers that name a
// version say v0.3.1, so the answered tag shows which source was used.
TEST_F(LatestRelease, ALaidOutReleaseIsKeptWithoutAsking) {
    host.serve_latest_release(repository, "v9.9.9");
    struct Case {
        const char* name;
        std::string marker;
        std::optional<std::string_view> compose;
        bool image_list;
        std::string tag;
    };
    // The image list matters just for the pinned marker: without it the unpinned case keeps v0.3.1
    // while the pinned one goes to the host. A marker without a version counts as no marker at
    // all.
    const Case cases[] = {
        {"unpinned with a current compose file", R"({"version":"v0.3.1"})", compose_text, true, "v0.3.1"},
        {"unpinned without an image list", R"({"version":"v0.3.1"})", compose_text, false, "v0.3.1"},
        {"no compose file at all", R"({"version":"v0.3.1"})", std::nullopt, true, "v0.3.1"},
        {"pinned with its image list", R"({"version":"v0.3.1","pinned":true})", compose_text, true, "v0.3.1"},
        {"pinned without its image list", R"({"version":"v0.3.1","pinned":true})", compose_text, false, "v9.9.9"},
        {"a release that runs the server on the host", R"({"version":"v0.3.1"})", "services:\n  server:\n", true, "v9.9.9"},
        {"an unreadable marker", R"({"pinned":true})", compose_text, true, "v9.9.9"},
    };
    for (const auto& c : cases) {
        TempDir root;
        root.write(".zephlin-deployment", c.marker);
        if (c.compose) root.write("docker-compose.yml", *c.compose);
        if (c.image_list) root.write("container-images.json", "{}");
        // The host and its request log live through all the cases, so each case compares against
        // the count taken just before its lookup.
        const auto before = host.requests().size();
        EXPECT_EQ(fetch_latest_release(root.path()), Answer(c.tag)) << c.name;
        // A fetched tag must cost exactly one request and a kept one none.
        EXPECT_EQ(host.requests().size() - before, c.tag == "v9.9.9" ? 1u : 0u) << c.name;
    }
}

}  // namespace
}  // namespace zephlin::installation
