/*
 * Exercises the release file readers, the marker writer and the previous-version lookup against
 * real files in temporary folders. Most tests write a file's text, call the public function and
 * compare the result or the exact error text; the reference grammar and the layout rule are tested
 * on plain values. Expected texts are spelled out in full where this program produces them, so a
 * changed message or key order fails here. Where the operating system supplies the text, only the
 * prefix or its presence is checked.
 */
#include "installation/release_files.h"

#include "installation/previous_version.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

namespace zephlin::installation {
namespace {

using testing::TempDir;

// Carries two unknown keys, "extra" and "size", which must be skipped, and a sixth service that
// has no compose variable.
const std::string full_list = R"({"version":"v0.3.2","extra":1,"images":{
  "server":{"reference":"ghcr.io/maker/server:0.3.2","size":5},
  "supervisor":{"reference":"ghcr.io/maker/supervisor:0.3.2"},
  "agent-computer":{"reference":"ghcr.io/maker/computer:0.3.2"},
  "agent-bot":{"reference":"ghcr.io/maker/bot:0.3.2"},
  "agent-langgraph":{"reference":"ghcr.io/maker/langgraph:0.3.2"},
  "agent-claude-sdk":{"reference":"ghcr.io/maker/claude-sdk@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}}})";

// The compose text that counts as current in the download tests, where no case using it needs a
// download on its account.
const std::string current_compose =
    "name: zephlin\nservices:\n  postgres:\n    image: postgres:16\n  server:\n    image: ${SERVER_IMAGE}\n  worker:\n"
    "    image: ${SERVER_IMAGE}\n";

TEST(ImageList, FiveVariablesInTableOrderAndEveryServiceForLookup) {
    TempDir root;
    root.write("container-images.json", full_list);
    auto environment = read_image_environment(root.path());
    ASSERT_TRUE(environment) << environment.error();
    const ImageEnvironment expected = {
        {"SERVER_IMAGE", "ghcr.io/maker/server:0.3.2"},   {"SUPERVISOR_IMAGE", "ghcr.io/maker/supervisor:0.3.2"},
        {"COMPUTER_IMAGE", "ghcr.io/maker/computer:0.3.2"}, {"BOT_IMAGE", "ghcr.io/maker/bot:0.3.2"},
        {"LANGGRAPH_IMAGE", "ghcr.io/maker/langgraph:0.3.2"},
    };
    // The pairs are a vector, so this comparison fixes their order as well as their content.
    EXPECT_EQ(*environment, expected);
    // This service is absent from the environment above but can still be looked up by name.
    auto extra = image_for_service(root.path(), "agent-claude-sdk");
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_TRUE(extra->starts_with("ghcr.io/maker/claude-sdk@sha256:"));
}

TEST(ImageList, FailuresNameTheFileTheServiceAndTheVersion) {
    TempDir root;
    auto missing = image_for_service(root.path(), "server");
    ASSERT_FALSE(missing);
    // The rest of the message is the OS text, which differs between platforms, so the test stops
    // at the prefix.
    EXPECT_TRUE(missing.error().starts_with("could not read " + (root.path() / "container-images.json").string() + ": "))
        << missing.error();

    // Four of the five services in the table are listed. The environment needs them all and fails,
    // while the lookup of "server" in the same file succeeds.
    root.write("container-images.json",
               R"({"version":"v9","images":{"server":{"reference":"s:1"},"supervisor":{"reference":"u:1"},)"
               R"("agent-computer":{"reference":"c:1"},"agent-bot":{"reference":"b:1"}}})");
    auto environment = read_image_environment(root.path());
    ASSERT_FALSE(environment);
    EXPECT_EQ(environment.error(), "container-images.json for v9 names no agent-langgraph image.");
    auto server = image_for_service(root.path(), "server");
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(*server, "s:1");
    auto absent = image_for_service(root.path(), "agent-langgraph-agui");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "Zephlin v9 does not include agent-langgraph-agui.");

    struct Case {
        const char* text;
        const char* refusal;
    };
    // The first five texts fail in the JSON reader and the last two in the reference check after
    // it. In the duplicate case, column 25 is the closing quote of the second "version" key: the
    // first pair and its comma end at column 16, and the key takes nine more.
    const Case unreadable[] = {
        {R"({"images":{}})", "missing field `version`"},
        {R"({"version":"v1","images":{"server":{}}})", "missing field `reference`"},
        {R"({"version":"v1","images":{"server":{"reference":5}}})", "invalid type: integer `5`, expected a string"},
        {R"({"version":"v1","images":[]})", "invalid type: sequence, expected a map"},
        {R"({"version":"v1","version":"v2","images":{}})", "duplicate field `version` at line 1 column 25"},
        {R"({"version":"v1","images":{"server":{"reference":"--privileged"}}})",
         "the image of server: \"--privileged\" is not a valid image reference"},
        {R"({"version":"v1","images":{"server":{"reference":"a b"}}})",
         "the image of server: \"a b\" is not a valid image reference"},
    };
    for (const auto& c : unreadable) {
        root.write("container-images.json", c.text);
        auto read = image_for_service(root.path(), "server");
        ASSERT_FALSE(read) << c.text;
        // Both kinds of refusal get the same prefix, because read_image_list wraps whatever
        // parse_images returns.
        EXPECT_EQ(read.error(), std::string("container-images.json is not readable: ") + c.refusal) << c.text;
    }
}

TEST(ImageReference, FollowsTheReferenceGrammar) {
    // The hex part has 64 digits, twice the least that is_digest accepts.
    const std::string digest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // Covers a port beside a tag, a tag beside a digest, each separator form, a bracketed host and
    // upper case in a domain. The last name is 252 characters long, close under the limit of 255.
    const std::string valid[] = {
        "busybox",
        "busybox:1.36",
        "library/busybox:latest",
        "localhost:5000/zephlin/server:0.3.2",
        "localhost/zephlin-test",
        "127.0.0.1:5000/a/b/c:v1.2-rc_3",
        "ghcr.io/maker/server@" + digest,
        "ghcr.io/maker/server:0.3.2@" + digest,
        "registry.example.com/a__b/c-d/e---f/g.h",
        "[::1]:5000/img:tag",
        "Registry.Example.com/img",
        std::string("a/") + std::string(250, 'b'),
    };
    for (const auto& reference : valid) EXPECT_TRUE(check_image_reference(reference)) << reference;

    // Several entries sit just past a limit: a tag of 129 characters, a name of 256, three
    // underscores in a row. The cut digest keeps "sha256:" and 13 hex digits, fewer than the 32
    // required.
    const std::string invalid[] = {
        "",
        "-v",
        "--privileged",
        "busybox --rm",
        "busy\tbox",
        "busybox\n",
        "busy\x01box",
        "Busybox",
        "busybox:",
        ":tag",
        "busybox:-tag",
        "busybox:" + std::string(129, 't'),
        "a//b",
        "a/",
        "/a",
        "a..b",
        "a___b",
        "a-",
        "busybox@sha256:abc",
        "busybox@" + digest.substr(0, 20),
        "-registry.test/a",
        "registry.test:/a",
        "registry.test:port/a",
        std::string(256, 'a'),
        "caf\xC3\xA9",
    };
    for (const auto& reference : invalid) {
        auto checked = check_image_reference(reference);
        ASSERT_FALSE(checked) << reference;
    }
    // The message shows the reference in double quotes, as a JSON string.
    EXPECT_EQ(check_image_reference("-v x").error(), "\"-v x\" is not a valid image reference");
}

TEST(DeploymentMarker, WritesCompactAndReadsLeniently) {
    TempDir home;
    // Neither folder exists yet, so the write has to create both.
    const auto root = home.path() / "new" / "root";
    ASSERT_TRUE(write_deployment_marker(root, "v0.3.2", false));
    // Compares the raw bytes, which fixes the key order and the absence of white space.
    EXPECT_EQ(testing::read_file(root / ".zephlin-deployment"),
              R"({"version":"v0.3.2","layout":["docker-compose.yml"],"pinned":false})");
    auto marker = read_deployment_marker(root);
    ASSERT_TRUE(marker);
    EXPECT_EQ(*marker, (Installed{"v0.3.2", {"docker-compose.yml"}, false}));

    // Writes over the marker made above, and the quote in the tag must come out escaped.
    ASSERT_TRUE(write_deployment_marker(root, "v\"1", true));
    EXPECT_EQ(testing::read_file(root / ".zephlin-deployment"),
              R"({"version":"v\"1","layout":["docker-compose.yml"],"pinned":true})");

    struct Case {
        const char* text;
        std::optional<Installed> read;
    };
    // Key order and unknown keys do not matter. A missing version, a wrong type, text after the
    // object and an empty file all give no marker, with nothing to tell them apart.
    const Case cases[] = {
        {R"({"version":"v1"})", Installed{"v1", {}, false}},
        {R"({"pinned":true,"version":"v1","other":[1]})", Installed{"v1", {}, true}},
        {R"({"layout":["docker-compose.yml"]})", std::nullopt},
        {R"({"version":1})", std::nullopt},
        {R"({"version":"v1","pinned":"yes"})", std::nullopt},
        {R"({"version":"v1"} x)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        home.write("m/.zephlin-deployment", c.text);
        EXPECT_EQ(read_deployment_marker(home.path() / "m"), c.read) << c.text;
    }
    EXPECT_FALSE(read_deployment_marker(home.path() / "nowhere"));

    // A file where the root should be: the OS error comes back.
    home.write("blocked", "file");
    // A folder can't be created beneath a regular file, so create_directories fails before the
    // marker is written. The text comes from the OS, hence the test for non-empty only.
    auto blocked = write_deployment_marker(home.path() / "blocked" / "root", "v1", false);
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(blocked.error().empty());
}

TEST(Layout, CoversEntriesAndWhatIsUnderFolderEntries) {
    struct Case {
        std::vector<std::string> layout;
        const char* path;
        bool covered;
    };
    // A match must end at a "/" in the path or at its end. An entry that itself ends in "/"
    // therefore covers neither the bare name nor what is under it, and an empty layout covers
    // nothing.
    const Case cases[] = {
        {{"docker-compose.yml"}, "docker-compose.yml", true},
        {{"docker-compose.yml/"}, "docker-compose.yml", false},
        {{"config"}, "config/a.yml", true},
        {{"config"}, "config", true},
        {{"config"}, "configs/a.yml", false},
        {{"config/"}, "config/a.yml", false},
        {{}, "docker-compose.yml", false},
        {{"other", "docker-compose.yml"}, "docker-compose.yml", true},
    };
    for (const auto& c : cases) EXPECT_EQ(layout_covers(c.layout, c.path), c.covered) << c.path;
    // The vector is spelled out because the parameter is a span, which views the strings and does
    // not own them; the temporary lives until the call returns.
    EXPECT_TRUE(layout_includes_compose(std::vector<std::string>{"docker-compose.yml"}));
}

// Starts from a root that needs no download and changes one thing per case, so a failure points at
// a single condition.
TEST(DeploymentNeedsDownload, OnlyAWholeCurrentReleaseOfTheTagNeedsNone) {
    const std::string marker = R"({"version":"v0.3.2","layout":["docker-compose.yml"],"pinned":false})";
    struct Case {
        const char* name;
        // An empty optional means the file is not written at all, which differs from a file with
        // unreadable text.
        std::optional<std::string> marker;
        std::optional<std::string> images;
        std::optional<std::string> compose;
        const char* tag;
        bool needs;
    };
    // Bad text in the image list needs no download, since only its presence counts, while bad text
    // in the marker does. Tags are compared byte for byte, so "0.3.2" does not match "v0.3.2".
    const Case cases[] = {
        {"whole and current", marker, full_list, current_compose, "v0.3.2", false},
        {"pinned plays no part", R"({"version":"v0.3.2","layout":["docker-compose.yml"],"pinned":true})", full_list,
         current_compose, "v0.3.2", false},
        {"no image list", marker, std::nullopt, current_compose, "v0.3.2", true},
        {"an unreadable image list still counts", marker, "not json", current_compose, "v0.3.2", false},
        {"no compose file", marker, full_list, std::nullopt, "v0.3.2", true},
        {"no marker", std::nullopt, full_list, current_compose, "v0.3.2", true},
        {"unreadable marker", "{", full_list, current_compose, "v0.3.2", true},
        {"another version", marker, full_list, current_compose, "v0.3.3", true},
        {"the tag without its v", marker, full_list, current_compose, "0.3.2", true},
        {"layout without the compose file", R"({"version":"v0.3.2"})", full_list, current_compose, "v0.3.2", true},
        {"compose file of the older generation", marker, full_list, "services:\n  server:\n    image: x\n", "v0.3.2",
         true},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps files of the case before from standing in for absent
        // ones.
        TempDir root;
        if (c.marker) root.write(".zephlin-deployment", *c.marker);
        if (c.images) root.write("container-images.json", *c.images);
        if (c.compose) root.write("docker-compose.yml", *c.compose);
        EXPECT_EQ(deployment_needs_download(root.path(), c.tag), c.needs) << c.name;
    }

    // A folder in the compose file's place is no compose file.
    TempDir root;
    root.write(".zephlin-deployment", marker);
    root.write("container-images.json", full_list);
    // The marker and the list are valid here, so the folder alone must cause the result.
    std::filesystem::create_directory(root / "docker-compose.yml");
    EXPECT_TRUE(deployment_needs_download(root.path(), "v0.3.2"));
}

TEST(PreviousVersion, OnlyAFolderCountsAndItsMarkerGivesTheVersion) {
    TempDir root;
    // An empty root and a root that does not exist both count as having no previous version.
    EXPECT_FALSE(has_previous_version(root.path()));
    EXPECT_FALSE(previous_version(root.path()));
    EXPECT_FALSE(has_previous_version(root / "missing-root"));

    // A regular file under the folder's name must not count.
    root.write(".zephlin-previous", "a file");
    EXPECT_FALSE(has_previous_version(root.path()));
    EXPECT_FALSE(previous_version(root.path()));

    // A second root is used because the first now has a file at that name.
    TempDir other;
    std::filesystem::create_directory(other / ".zephlin-previous");
    EXPECT_TRUE(has_previous_version(other.path()));
    // The folder is enough for has_previous_version, but without a readable marker no version can
    // be given, so the two functions may disagree.
    EXPECT_FALSE(previous_version(other.path()));
    other.write(".zephlin-previous/.zephlin-deployment", "{broken");
    EXPECT_FALSE(previous_version(other.path()));
    // Leaves out `pinned`, which the marker reader fills in with its default.
    other.write(".zephlin-previous/.zephlin-deployment", R"({"version":"v0.3.1","layout":["docker-compose.yml"]})");
    EXPECT_EQ(previous_version(other.path()), "v0.3.1");
}

}  // namespace
}  // namespace zephlin::installation
