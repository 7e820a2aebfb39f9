/*
 * Exercises the installation records against real temporary folders and a shell script that stands
 * in for the engine client. `Root` supplies release files that pass verification, and each test
 * then changes one thing and compares the exact detail text, file bytes or engine command lines.
 * `FakeEngine` answers from text files beside its script and logs its calls, so tests can show
 * both what was asked and what was never asked. It replaces `PATH` for as long as it lives, so it
 * must exist before the code under test runs the engine. The expected fingerprint is rebuilt by
 * hand in `expected_fingerprint`, which pins the hashed layout independently of the code.
 */
#include "installation/records.h"

#include "platform/crypto/crypto.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <fstream>

namespace zephlin::installation {
namespace {

using commands::HarnessChoice;
using testing::ScopedEnv;
using testing::TempDir;

// Each service has a reference of its own, so a test can tell from the result which entry was
// used. Tests that need shared or missing entries write a list of their own.
const std::string image_list = R"({"version":"v0.3.2","images":{
  "server":{"reference":"localhost/zephlin/server:1"},"supervisor":{"reference":"localhost/zephlin/supervisor:1"},
  "agent-computer":{"reference":"localhost/zephlin/computer:1"},"agent-bot":{"reference":"localhost/zephlin/bot:1"},
  "agent-langgraph":{"reference":"localhost/zephlin/langgraph:1"},
  "agent-claude-sdk":{"reference":"localhost/zephlin/claude-sdk:1"},
  "agent-langgraph-agui":{"reference":"localhost/zephlin/agui:1"}}})";
// `layout` has to name docker-compose.yml: a marker without it makes verification report missing
// files, which one of the cases below relies on.
const std::string marker_record = R"({"version":"v0.3.2","layout":["docker-compose.yml"],"pinned":false})";
// Two services share one variable, the ordinary way in which compose comes to report an image
// twice.
const std::string compose = "services:\n  server:\n    image: ${SERVER_IMAGE}\n  worker:\n    image: ${SERVER_IMAGE}\n";

// A fake engine client on a PATH of its own: `image inspect REF...` answers 0 when every REF is a
// line of present.txt beside it, as an engine answers non-zero when any is absent; every call's
// arguments are logged to argv.log.
class FakeEngine {
public:
    FakeEngine() {
        auto script = bin_.write("docker",
                                 "#!/bin/sh\n"
                                 "printf '%s\\n' \"$*\" >> \"${0%/*}/argv.log\"\n"
                                 "if [ \"$1\" = image ] && [ \"$2\" = inspect ]; then\n"
                                 "  echo noise; echo more noise >&2\n"
                                 "  shift 2\n"
                                 "  for ref in \"$@\"; do\n"
                                 "    found=\n"
                                 "    while IFS= read -r line; do [ \"$line\" = \"$ref\" ] && found=1; done < \"${0%/*}/present.txt\"\n"
                                 "    [ -n \"$found\" ] || exit 1\n"
                                 "  done\n"
                                 "  exit 0\n"
                                 "fi\n"
                                 // compose config --images: what compose makes of the image variables.
                                 "if [ \"$1\" = compose ]; then\n"
                                 "  for a in \"$@\"; do if [ \"$a\" = --images ]; then\n"
                                 "    echo \"$SERVER_IMAGE\"; echo postgres:16; echo \"$SERVER_IMAGE\"\n"
                                 "    [ -n \"$PICKED_HARNESS_IMAGE\" ] && echo \"$PICKED_HARNESS_IMAGE\"\n"
                                 "    printf '%s\\n' \"pull=$IMAGE_PULL_POLICY port=$PICKED_HARNESS_PORT\" >> \"${0%/*}/argv.log\"\n"
                                 "    [ -f \"${0%/*}/extra.txt\" ] && while IFS= read -r line; do echo \"$line\"; done < \"${0%/*}/extra.txt\"\n"
                                 "    exit 0\n"
                                 "  fi; done\n"
                                 "fi\n"
                                 "exit 2\n");
        // The client is started by name through `PATH`, which needs the script to be executable.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        // Exists from the start so that the script's loop can open it. Being empty, it makes every
        // image absent until `have` is called.
        bin_.write("present.txt", "");
    }
    // Replaces the whole list, so images from an earlier call are gone unless they are named
    // again.
    void have(const std::vector<std::string>& images) {
        std::string lines;
        // The newline after the last entry matters: the shell's `read` reports failure on an
        // unfinished line, and the loop would skip that image.
        for (const auto& image : images) lines += image + "\n";
        bin_.write("present.txt", lines);
    }
    // The script creates the log on its first call. Tests compare with an empty string to show
    // that the engine was not run at all.
    std::string log() const { return testing::read_file(bin_ / "argv.log"); }
    // Adds a line to what compose prints, with no check of its own, so that a test can feed in
    // something that is not an image reference.
    void compose_also_reports(const std::string& line) { bin_.write("extra.txt", line + "\n"); }
    void clear_log() { std::filesystem::remove(bin_ / "argv.log"); }
    void compose_reports_no_more() { std::filesystem::remove(bin_ / "extra.txt"); }
    engine::ContainerRuntime runtime() const { return engine::ContainerRuntime{.engine = engine::Engine::docker}; }

private:
    // Declared before `path_`, whose initialiser uses it; the reverse order would read a folder
    // that is not there yet. At the end `PATH` is restored first and the folder goes after it.
    TempDir bin_;
    // `PATH` holds this one folder, so no engine installed on the machine can answer. It is also
    // why the script gets by with what the shell itself provides.
    ScopedEnv path_{"PATH", bin_.path().string()};
};

// A root with the three release files of a current release.
struct Root {
    TempDir dir;
    // Writes the three files that the fingerprint covers and no prepared record, so a fresh `Root`
    // counts as not prepared until a test saves one.
    Root() {
        dir.write(".zephlin-deployment", marker_record);
        dir.write("container-images.json", image_list);
        dir.write("docker-compose.yml", compose);
    }
    const std::filesystem::path& path() const { return dir.path(); }
};

// Takes the contents as arguments and does not read them from disk, so a test fails if the code
// reads the wrong file or mixes up the order.
std::string expected_fingerprint(const std::filesystem::path& canonical, const std::string& deployment,
                                 const std::string& images, const std::string& compose_text) {
    // 22 is the length of the tag without its terminating zero; the single zero byte is added on
    // the next line.
    std::string data("zephlin-preparation-v1", 22);
    data.push_back('\0');
    data += canonical.string();
    auto add = [&](std::string_view name, const std::string& bytes) {
        data += name;
        // Eight bytes, lowest first: a file of 5 bytes gives 05 and seven zero bytes.
        for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>((bytes.size() >> (8 * i)) & 0xFF));
        data += bytes;
    };
    add(".zephlin-deployment", deployment);
    add("container-images.json", images);
    add("docker-compose.yml", compose_text);
    return crypto::sha256_hex(std::string_view(data));
}

TEST(Fingerprint, BindsTheCanonicalFolderAndTheThreeReleaseFiles) {
    Root root;
    auto fingerprint = fingerprint_deployment(root.path());
    ASSERT_TRUE(fingerprint) << fingerprint.error().said;
    EXPECT_EQ(*fingerprint, expected_fingerprint(std::filesystem::canonical(root.path()), marker_record, image_list, compose));

    // The same folder by other names gives the same fingerprint.
    TempDir links;
    // The link, the trailing slash and the relative name below are all resolved to the same
    // canonical path before hashing.
    std::filesystem::create_directory_symlink(root.path(), links / "link");
    EXPECT_EQ(fingerprint_deployment(links / "link").value(), *fingerprint);
    EXPECT_EQ(fingerprint_deployment(root.path().string() + "/").value(), *fingerprint);
    // `sub` does not exist, and a canonical path needs every part of it to be there, even one that
    // `..` leaves again. The call fails, and `value_or` turns that failure into the text compared
    // here.
    EXPECT_EQ(fingerprint_deployment(root.path() / "." / "sub" / "..").value_or("sub is missing"), "sub is missing");
    // The relative name means something only from the parent folder. The working directory belongs
    // to the whole process, so it is put back before the result is checked.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(root.path().parent_path());
    const auto relative = fingerprint_deployment(root.path().filename());
    std::filesystem::current_path(previous);
    EXPECT_EQ(relative.value(), *fingerprint);

    // Other files do not count; a byte of a release file does.
    root.dir.write(".env", "APP_PORT=1\n");
    EXPECT_EQ(fingerprint_deployment(root.path()).value(), *fingerprint);
    // Each file gets one extra space and is then restored, so every round differs from the first
    // fingerprint by one file alone.
    for (const char* name : {".zephlin-deployment", "container-images.json", "docker-compose.yml"}) {
        const auto before = testing::read_file(root.dir / name);
        root.dir.write(name, before + " ");
        EXPECT_NE(fingerprint_deployment(root.path()).value(), *fingerprint) << name;
        root.dir.write(name, before);
    }

    // The folder moved elsewhere is another installation.
    TempDir elsewhere;
    // The contents are unchanged by the move; only the canonical path differs, and that is enough
    // for another fingerprint.
    std::filesystem::rename(root.path(), elsewhere / "moved");
    EXPECT_NE(fingerprint_deployment(elsewhere / "moved").value(), *fingerprint);
    // Moved back so that `root` owns an existing folder again when it is destroyed.
    std::filesystem::rename(elsewhere / "moved", root.path());
}

TEST(Fingerprint, NamesTheFirstReleaseFileItCannotRead) {
    TempDir home;
    auto missing_root = fingerprint_deployment(home / "absent");
    ASSERT_FALSE(missing_root);
    EXPECT_EQ(missing_root.error().said, installation_record_sentence);
    // The root fails before a release file is opened, so the detail is the bare system text
    // without a file name in front.
    EXPECT_EQ(missing_root.error().detail, std::error_code(ENOENT, std::generic_category()).message());

    // Only the first file of the fixed order exists. The list and the compose file are both
    // missing, and the detail must name the list because it is read first.
    home.write("r/.zephlin-deployment", marker_record);
    auto no_list = fingerprint_deployment(home / "r");
    ASSERT_FALSE(no_list);
    EXPECT_EQ(no_list.error().detail, "container-images.json: No such file or directory");
}

TEST(PreparedRecord, WrittenCompactInKeyOrderAndReadBack) {
    Root root;
    const auto fingerprint = fingerprint_deployment(root.path()).value();
    ASSERT_TRUE(save_prepared_record(root.path(), std::nullopt, {"a:1", "b:2"}));
    // The whole file is compared as text, so a space or a changed key order fails the test. The
    // launched record depends on these bytes staying the same.
    EXPECT_EQ(testing::read_file(root.dir / ".zephlin-prepared.json"),
              R"({"fingerprint":")" + fingerprint + R"(","harness":null,"images":["a:1","b:2"]})");
    // `->` already needs a record that could be read; the empty harness inside it says that none
    // was chosen.
    EXPECT_EQ(read_prepared_record(root.path())->harness, std::nullopt);

    // A choice with both members set, to show that `agentUrl` survives the way to disk and back.
    const HarnessChoice choice{"byo-url", "http://127.0.0.1:9/agent"};
    ASSERT_TRUE(save_prepared_record(root.path(), choice, {}));
    EXPECT_EQ(testing::read_file(root.dir / ".zephlin-prepared.json"),
              R"({"fingerprint":")" + fingerprint +
                  R"(","harness":{"id":"byo-url","agentUrl":"http://127.0.0.1:9/agent"},"images":[]})");
    EXPECT_EQ(read_prepared_record(root.path())->harness, choice);
    // The temporary file was renamed and not copied, so nothing of it may remain after a success.
    EXPECT_FALSE(std::filesystem::exists(root.dir / ".zephlin-prepared.json.tmp"));

    ASSERT_TRUE(remove_prepared_record(root.path()));
    EXPECT_FALSE(read_prepared_record(root.path()));
    EXPECT_TRUE(remove_prepared_record(root.path())) << "absence is success";
}

TEST(PreparedRecord, AFailedWriteKeepsTheOldRecord) {
    Root root;
    ASSERT_TRUE(save_prepared_record(root.path(), std::nullopt, {"a:1"}));
    const auto before = testing::read_file(root.dir / ".zephlin-prepared.json");
    // A folder under the temporary name makes the write fail at its first step, before the real
    // record is touched.
    std::filesystem::create_directory(root.dir / ".zephlin-prepared.json.tmp");
    auto failed = save_prepared_record(root.path(), std::nullopt, {"b:1"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().said, installation_record_sentence);
    EXPECT_EQ(testing::read_file(root.dir / ".zephlin-prepared.json"), before);

    // A leftover temporary file of an earlier failure is replaced.
    std::filesystem::remove(root.dir / ".zephlin-prepared.json.tmp");
    // A plain file under that name is no obstacle: it is overwritten, and its old content must not
    // end up in the record.
    root.dir.write(".zephlin-prepared.json.tmp", "half");
    ASSERT_TRUE(save_prepared_record(root.path(), std::nullopt, {"b:1"}));
    EXPECT_NE(testing::read_file(root.dir / ".zephlin-prepared.json"), before);
    EXPECT_FALSE(std::filesystem::exists(root.dir / ".zephlin-prepared.json.tmp"));
}

// A folder where a record goes refuses every write until the user removes it: each writer names it.
TEST(RecordWriters, AFolderInARecordsPlaceIsNamedWithWhatToRemove) {
    Root root;
    TempDir user;
    ASSERT_TRUE(save_prepared_record(root.path(), std::nullopt, {"a:1"}));
    // `said` differs from case to case, because a failure to remember the last root must not send
    // the user back to Install.
    struct Case {
        std::filesystem::path record;
        std::function<std::expected<void, commands::Problem>()> write;
        std::string_view said;
    };
    // The launched record comes first because writing it needs a readable prepared record, which
    // the last case replaces with a folder.
    const Case cases[] = {
        {root.dir / ".zephlin-launched.json", [&] { return save_launched_record(root.path(), std::nullopt); },
         installation_record_sentence},
        {user / "last-launched-root.json", [&] { return save_last_launched_root(user.path(), root.path()); },
         remember_root_sentence},
        // Last, since it takes the prepared record away from the launched one.
        {root.dir / ".zephlin-prepared.json", [&] { return save_prepared_record(root.path(), std::nullopt, {"b:1"}); },
         installation_record_sentence},
    };
    for (const auto& c : cases) {
        // The prepared record is a regular file at this point, and a folder cannot be created over
        // it. For the other two cases there is nothing to remove.
        std::filesystem::remove(c.record);
        // The inner folder makes the outer one non-empty and is looked for afterwards, to show
        // that a refused write deleted nothing.
        std::filesystem::create_directories(c.record / "kept");
        auto written = c.write();
        ASSERT_FALSE(written) << c.record;
        EXPECT_EQ(written.error().said, c.said) << c.record;
        EXPECT_EQ(written.error().detail, record_folder_detail(c.record));
        EXPECT_EQ(*written.error().detail, c.record.string() +
                                               " is a folder where Zephlin keeps a file of its own. Remove that folder, "
                                               "then try again.");
        EXPECT_TRUE(std::filesystem::exists(c.record / "kept")) << "the user's folder is never removed for them";
        std::filesystem::remove_all(c.record);
        // The same writer runs again with only the folder gone, which shows that the advice in the
        // detail is enough.
        EXPECT_TRUE(c.write()) << c.record << ": once it is gone the record is written";
    }
}

TEST(VerifyPreparedInstallation, ChecksInOrderAndNamesTheCause) {
    FakeEngine engine;
    // "gone:1", used by the last case, is left out on purpose.
    engine.have({"a:1", "b:1"});
    const HarnessChoice choice{"claude", std::nullopt};
    // Differs from `choice` in the URL alone, so a comparison of ids only would let it pass.
    const HarnessChoice same_id_with_url{"claude", "http://127.0.0.1:1/"};

    struct Case {
        const char* name;
        std::function<void(Root&)> arrange;
        ExpectedHarness expected;
        std::optional<std::string> detail;  // none: verifies
    };
    // The cases follow the order of the checks. Each root is arranged so that it passes the checks
    // before the one it is about; otherwise an earlier detail would come back.
    const Case cases[] = {
        {"prepared, no harness, no comparison", [](Root& r) { (void)save_prepared_record(r.path(), std::nullopt, {"a:1"}); },
         ExpectedHarness::no_comparison(), std::nullopt},
        {"prepared without a harness, expected none",
         [](Root& r) { (void)save_prepared_record(r.path(), std::nullopt, {"a:1", "b:1"}); }, ExpectedHarness::none(),
         std::nullopt},
        {"prepared without a harness, expected a choice",
         [](Root& r) { (void)save_prepared_record(r.path(), std::nullopt, {}); }, ExpectedHarness::of(choice),
         std::string(changed_after_installation_detail)},
        {"prepared with a harness, expected none",
         [&](Root& r) { (void)save_prepared_record(r.path(), choice, {}); }, ExpectedHarness::none(),
         std::string(changed_after_installation_detail)},
        {"prepared with the same harness", [&](Root& r) { (void)save_prepared_record(r.path(), choice, {}); },
         ExpectedHarness::of(choice), std::nullopt},
        {"same id, one agentUrl null", [&](Root& r) { (void)save_prepared_record(r.path(), choice, {}); },
         ExpectedHarness::of(same_id_with_url), std::string(changed_after_installation_detail)},
        {"no prepared record", [](Root&) {}, ExpectedHarness::no_comparison(), "No such file or directory"},
        {"record without images",
         [](Root& r) { r.dir.write(".zephlin-prepared.json", R"({"fingerprint":"00","harness":null})"); },
         ExpectedHarness::no_comparison(), "missing field `images`"},
        {"record with an extra key verifies",
         [](Root& r) {
             // Written by hand with its keys in another order, an unknown `note` and no `harness`.
             // It has to carry the true fingerprint, or the case would fail for a different
             // reason.
             const auto fp = fingerprint_deployment(r.path()).value();
             r.dir.write(".zephlin-prepared.json", R"({"note":1,"images":[],"fingerprint":")" + fp + "\"}");
         },
         ExpectedHarness::none(), std::nullopt},
        {"compose file changed after installation",
         [](Root& r) {
             (void)save_prepared_record(r.path(), std::nullopt, {});
             // Edited after saving, so the stored fingerprint no longer fits and verification
             // stops there.
             r.dir.write("docker-compose.yml", compose + "# edited\n");
         },
         ExpectedHarness::no_comparison(), std::string(changed_after_installation_detail)},
        {"compose file of the older generation",
         [](Root& r) {
             // Changed before saving, so the fingerprint matches and the check for a server
             // outside a container is reached. Saving first would give the "changed after
             // installation" detail.
             r.dir.write("docker-compose.yml", "services:\n  server:\n    image: x\n");
             (void)save_prepared_record(r.path(), std::nullopt, {});
         },
         ExpectedHarness::no_comparison(), "The deployment is a release from before Zephlin ran its server in a container."},
        {"marker of a layout without the compose file",
         [](Root& r) {
             // Also written before saving, for the same reason. This marker has no `layout`, so
             // the compose file counts as still to be downloaded.
             r.dir.write(".zephlin-deployment", R"({"version":"v0.3.2"})");
             (void)save_prepared_record(r.path(), std::nullopt, {});
         },
         ExpectedHarness::no_comparison(),
         "The deployment was laid out by an earlier Zephlin and is missing files this version runs."},
        {"an image went missing",
         [](Root& r) { (void)save_prepared_record(r.path(), std::nullopt, {"a:1", "gone:1", "b:1"}); },
         ExpectedHarness::no_comparison(), "The selected container engine does not have gone:1."},
    };
    for (const auto& c : cases) {
        // A new root for each case keeps one arrangement from reaching the next; the engine is
        // shared because no case changes its images.
        Root root;
        c.arrange(root);
        auto verified = verify_prepared_installation(root.path(), c.expected, engine.runtime());
        if (!c.detail) {
            EXPECT_TRUE(verified) << c.name << ": " << (verified ? "" : describe_problem(verified.error()));
            continue;
        }
        ASSERT_FALSE(verified) << c.name;
        // Each of these failures, whatever its cause, has to lead the user back to Install.
        EXPECT_EQ(verified.error().said, installation_record_sentence) << c.name;
        EXPECT_EQ(verified.error().detail, c.detail) << c.name;
    }
}

TEST(VerifyPreparedInstallation, TheFolderMovedIsNoLongerPrepared) {
    FakeEngine engine;
    Root root;
    ASSERT_TRUE(save_prepared_record(root.path(), std::nullopt, {}));
    // Passing first shows that the record is good, so the failure after the move comes from the
    // path alone.
    ASSERT_TRUE(verify_prepared_installation(root.path(), ExpectedHarness::none(), engine.runtime()));
    TempDir elsewhere;
    std::filesystem::rename(root.path(), elsewhere / "renamed");
    auto moved = verify_prepared_installation(elsewhere / "renamed", ExpectedHarness::none(), engine.runtime());
    // Done before the assertion, which may leave the test at once, so the folder is back in place
    // either way.
    std::filesystem::rename(elsewhere / "renamed", root.path());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().detail, changed_after_installation_detail);
}

TEST(ImagePresence, AsksTheEngineInListOrderAndStopsAtTheFirstMissing) {
    FakeEngine engine;
    engine.have({"a:1", "c:1"});
    // An empty list passes without a client run, which the empty log confirms.
    EXPECT_TRUE(require_images_present(engine.runtime(), std::vector<std::string>{}));
    EXPECT_EQ(engine.log(), "");

    auto missing = require_images_present(engine.runtime(), std::vector<std::string>{"a:1", "b:1", "c:1"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail, "The selected container engine does not have b:1.");
    // "c:1" is present but does not appear: the loop ended at "b:1" and never asked about it.
    EXPECT_EQ(engine.log(), "image inspect a:1\nimage inspect b:1\n");

    // A reference that is not one never reaches the engine's command line.
    auto option = image_is_present(engine.runtime(), "--help");
    ASSERT_FALSE(option);
    EXPECT_EQ(option.error().detail, "\"--help\" is not a valid image reference");
    EXPECT_EQ(engine.log(), "image inspect a:1\nimage inspect b:1\n");
}

TEST(VerifyPreparedInstallation, AsksForEveryImageInOneRunAndOneAtATimeOnlyWhenOneIsMissing) {
    FakeEngine engine;
    Root root;
    ASSERT_TRUE(save_prepared_record(root.path(), std::nullopt, {"a:1", "b:1", "c:1"}));
    engine.have({"a:1", "b:1", "c:1"});
    EXPECT_TRUE(verify_prepared_installation(root.path(), ExpectedHarness::none(), engine.runtime()));
    // One line for three images: when nothing is missing, the combined question is the only run.
    EXPECT_EQ(engine.log(), "image inspect a:1 b:1 c:1\n");

    engine.clear_log();
    engine.have({"a:1", "c:1"});
    auto missing = verify_prepared_installation(root.path(), ExpectedHarness::none(), engine.runtime());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail, "The selected container engine does not have b:1.");
    // The first line is the combined question, which answers non-zero. The single questions
    // follow, "a:1" is present, "b:1" is not, and "c:1" is left unasked.
    EXPECT_EQ(engine.log(), "image inspect a:1 b:1 c:1\nimage inspect a:1\nimage inspect b:1\n");

    // A reference that is not one never reaches the engine, in one run or alone.
    engine.clear_log();
    // Saving does not check references, so a record can hold one that is invalid; verification has
    // to cope with it.
    ASSERT_TRUE(save_prepared_record(root.path(), std::nullopt, {"a:1", "--help"}));
    auto option = verify_prepared_installation(root.path(), ExpectedHarness::none(), engine.runtime());
    ASSERT_FALSE(option);
    EXPECT_EQ(option.error().detail, "\"--help\" is not a valid image reference");
    // The combined run is given up before the engine starts, so the only line comes from the
    // second pass: "a:1" is asked and found, then "--help" is refused without a run.
    EXPECT_EQ(engine.log(), "image inspect a:1\n");
}

TEST(ImagePresence, AnEngineThatCannotStartIsAFailure) {
    TempDir empty;
    // An empty folder as `PATH` means that no client is found, so the process never starts. That
    // differs from a client that runs and answers non-zero.
    ScopedEnv path("PATH", empty.path().string());
    auto present = image_is_present(engine::ContainerRuntime{.engine = engine::Engine::podman}, "a:1");
    ASSERT_FALSE(present);
    EXPECT_TRUE(present.error().detail->starts_with("Could not check an installed image: ")) << *present.error().detail;

    // The same failure met one level up: recording passes it on and stops before it writes.
    auto recorded = record_prepared_installation(empty.path(), std::nullopt, {"a:1"},
                                                 engine::ContainerRuntime{.engine = engine::Engine::podman});
    ASSERT_FALSE(recorded);
    EXPECT_FALSE(std::filesystem::exists(empty / ".zephlin-prepared.json"));
}

TEST(RecordPreparedInstallation, WritesOnlyOnceEveryImageIsPresent) {
    FakeEngine engine;
    Root root;
    // Nothing is present yet, so the refusal has to come before the record is written; the same
    // call succeeds once the engine has the image.
    auto missing = record_prepared_installation(root.path(), std::nullopt, {"a:1"}, engine.runtime());
    ASSERT_FALSE(missing);
    EXPECT_FALSE(std::filesystem::exists(root.dir / ".zephlin-prepared.json"));
    engine.have({"a:1"});
    ASSERT_TRUE(record_prepared_installation(root.path(), std::nullopt, {"a:1"}, engine.runtime()));
    // The record that was just written passes the full check, which shows that both sides agree on
    // fingerprint, harness and images.
    EXPECT_TRUE(verify_prepared_installation(root.path(), ExpectedHarness::none(), engine.runtime()));
}

TEST(ListInstallationImages, ComposeImagesAndTheSignInImagesSortedWithoutDuplicates) {
    FakeEngine engine;
    Root root;
    auto images = list_installation_images(engine.runtime(), root.path(), std::nullopt);
    ASSERT_TRUE(images) << describe_problem(images.error());
    // Compose prints the server image, postgres and the server image again, and the two sign-in
    // images are added: five entries, four after the duplicate is dropped. In byte order
    // "localhost" comes before "postgres".
    EXPECT_EQ(*images, (std::vector<std::string>{"localhost/zephlin/agui:1", "localhost/zephlin/claude-sdk:1",
                                                 "localhost/zephlin/server:1", "postgres:16"}));
    const auto log = engine.log();
    // The services are named one by one, and `agent-harness` is not among them as no harness was
    // picked.
    EXPECT_NE(log.find("config --images postgres agent-computer server worker migrate\n"), std::string::npos) << log;
    // The port is empty because the harness variables are set only for a catalog harness, while
    // the pull policy is set each time.
    EXPECT_NE(log.find("pull=missing port=\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("--profile"), std::string::npos) << log;
    EXPECT_EQ(log.find("image inspect"), std::string::npos) << "listing asks compose, not the image store";

    // The sign-in images may be the same reference: listed once.
    root.dir.write("container-images.json",
                   R"({"version":"v0.3.2","images":{"server":{"reference":"s:1"},"supervisor":{"reference":"s:1"},)"
                   R"("agent-computer":{"reference":"c:1"},"agent-bot":{"reference":"b:1"},"agent-langgraph":{"reference":"l:1"},)"
                   R"("agent-claude-sdk":{"reference":"same:1"},"agent-langgraph-agui":{"reference":"same:1"}}})");
    // Here compose gives "s:1", "postgres:16" and "s:1", and the sign-in images give "same:1"
    // twice: five entries become three.
    EXPECT_EQ(list_installation_images(engine.runtime(), root.path(), std::nullopt).value(),
              (std::vector<std::string>{"postgres:16", "s:1", "same:1"}));
}

TEST(ListInstallationImages, ACatalogHarnessAddsItsImageThroughTheHarnessProfile) {
    FakeEngine engine;
    Root root;
    std::string list = image_list;
    // The list ends in three closing braces. `rfind` finds the last two, which close `images` and
    // the whole object, so the new entry lands inside `images` behind the last one.
    list.insert(list.rfind("}}"), R"(,"agent-crewai":{"reference":"localhost/zephlin/crewai:1"})");
    root.dir.write("container-images.json", list);
    auto images = list_installation_images(engine.runtime(), root.path(), HarnessChoice{"crewai", std::nullopt});
    ASSERT_TRUE(images) << describe_problem(images.error());
    EXPECT_NE(std::find(images->begin(), images->end(), "localhost/zephlin/crewai:1"), images->end());
    const auto log = engine.log();
    // The profile and the `agent-harness` service appear together; this is the counterpart of the
    // test above, where both are missing.
    EXPECT_NE(log.find("--profile harness config --images postgres agent-computer server worker agent-harness migrate\n"),
              std::string::npos)
        << log;
    // The test gives no port. It comes from the resolved catalog entry and reaches compose as an
    // environment variable.
    EXPECT_NE(log.find("pull=missing port=4202\n"), std::string::npos) << log;

    // An id that cannot be resolved fails with its own text as `said` and no detail, so no advice
    // to install again is attached.
    auto unknown = list_installation_images(engine.runtime(), root.path(), HarnessChoice{"no-such-bot", std::nullopt});
    ASSERT_FALSE(unknown);
    EXPECT_FALSE(unknown.error().detail);
    EXPECT_FALSE(unknown.error().said.empty());
}

TEST(ListInstallationImages, RefusesWhatCannotBeInstalled) {
    FakeEngine engine;
    Root root;
    // Stands for a compose file that names an option where an image belongs. The list must be
    // refused as a whole, not returned without that line.
    engine.compose_also_reports("--privileged");
    auto option = list_installation_images(engine.runtime(), root.path(), std::nullopt);
    ASSERT_FALSE(option);
    EXPECT_EQ(option.error(), commands::make_problem_with_detail("Zephlin could not check which software to install.",
                                                                 "\"--privileged\" is not a valid image reference"));

    // This list lacks `agent-claude-sdk`, which is not among the services compose is asked about.
    // Only the extra step for the sign-in images can notice that.
    root.dir.write("container-images.json",
                   R"({"version":"v0.3.2","images":{"server":{"reference":"s:1"},"supervisor":{"reference":"s:1"},)"
                   R"("agent-computer":{"reference":"c:1"},"agent-bot":{"reference":"b:1"},"agent-langgraph":{"reference":"l:1"},)"
                   R"("agent-langgraph-agui":{"reference":"g:1"}}})");
    // Without this the "--privileged" line would still be refused first, and the missing entry
    // would never be reached.
    engine.compose_reports_no_more();
    auto no_sdk = list_installation_images(engine.runtime(), root.path(), std::nullopt);
    ASSERT_FALSE(no_sdk);
    EXPECT_EQ(no_sdk.error(), commands::make_problem("Zephlin v0.3.2 does not include agent-claude-sdk."));

    std::filesystem::remove(root.dir / "container-images.json");
    // Clears the lines of the earlier calls, so that the empty log below speaks for this call
    // alone.
    engine.clear_log();
    auto no_list = list_installation_images(engine.runtime(), root.path(), std::nullopt);
    ASSERT_FALSE(no_list);
    EXPECT_TRUE(no_list.error().said.starts_with("could not read ")) << no_list.error().said;
    EXPECT_FALSE(no_list.error().detail);
    EXPECT_EQ(engine.log(), "") << "nothing runs without an image list";
}

TEST(LaunchedRecord, CountsOnlyWhileThePreparedRecordIsUnchanged) {
    Root root;
    // No prepared record exists yet, so there is nothing to tie a launch to and the write is
    // refused.
    auto none = save_launched_record(root.path(), std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().detail, "The completed installation record is unavailable.");

    ASSERT_TRUE(save_prepared_record(root.path(), std::nullopt, {"a:1"}));
    const HarnessChoice choice{"claude", std::nullopt};
    ASSERT_TRUE(save_launched_record(root.path(), choice));
    // Hashed here from the file itself, to show that the digest covers the raw bytes and not the
    // parsed record.
    const auto digest = crypto::sha256_hex(std::string_view(testing::read_file(root.dir / ".zephlin-prepared.json")));
    EXPECT_EQ(digest_prepared_record(root.path()), digest);
    EXPECT_EQ(testing::read_file(root.dir / ".zephlin-launched.json"),
              R"({"preparation":")" + digest + R"(","launch":{"harness":{"id":"claude","agentUrl":null}}})");
    EXPECT_EQ(read_launch_record(root.path())->harness, choice);

    // Rewritten with the same content: still valid. Another content or none: stale.
    ASSERT_TRUE(save_prepared_record(root.path(), std::nullopt, {"a:1"}));
    // The second save produced the same bytes and therefore the same digest; what counts is the
    // content, not when it was written.
    EXPECT_TRUE(read_launch_record(root.path()));
    ASSERT_TRUE(save_prepared_record(root.path(), std::nullopt, {"a:1", "b:1"}));
    EXPECT_FALSE(read_launch_record(root.path()));

    struct Case {
        std::string text;
        bool counts;
    };
    // Taken after the last save, so the hand-written records below match the prepared record that
    // is on disk now.
    const auto now = *digest_prepared_record(root.path());
    // The same digest in capitals. It stands for the same number, but the comparison is by text,
    // so that record must not count.
    std::string upper = now;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Among the accepted ones are an empty `launch`, another key order and an unknown key. Refused
    // are a digest in other letters, a missing or null `launch`, and a harness of the wrong type.
    const Case cases[] = {
        {R"({"preparation":")" + now + R"(","launch":{"harness":null}})", true},
        {R"({"preparation":")" + now + R"(","launch":{}})", true},
        {R"({"launch":{},"preparation":")" + now + R"(","x":1})", true},
        {R"({"preparation":")" + upper + R"(","launch":{}})", false},
        {R"({"preparation":")" + now + R"("})", false},
        {R"({"preparation":")" + now + R"(","launch":null})", false},
        {R"({"preparation":")" + now + R"(","launch":{"harness":5}})", false},
    };
    for (const auto& c : cases) {
        root.dir.write(".zephlin-launched.json", c.text);
        EXPECT_EQ(read_launch_record(root.path()).has_value(), c.counts) << c.text;
    }
    std::filesystem::remove(root.dir / ".zephlin-prepared.json");
    // The first text was accepted a moment ago. With the prepared record gone it no longer counts,
    // although its own content is unchanged.
    root.dir.write(".zephlin-launched.json", cases[0].text);
    EXPECT_FALSE(read_launch_record(root.path()));
    EXPECT_FALSE(digest_prepared_record(root.path()));
}

TEST(LastLaunchedRoot, SavesTheCanonicalPathAsAJsonString) {
    TempDir home;
    // Neither this folder nor its parent exists yet, so the call has to create both.
    const auto folder = home / "roaming" / "ai.quorvantis.zephlin.desktop";
    // The quotes in the name have to be escaped in the JSON string; a path pasted between quotes
    // would not read back.
    std::filesystem::create_directories(home / "My \"Zephlin\"");
    std::filesystem::create_directory_symlink(home / "My \"Zephlin\"", home / "link");
    // Given through a link and with a trailing dot, while the stored path must be the resolved
    // one.
    ASSERT_TRUE(save_last_launched_root(folder, home / "link" / "."));
    const auto canonical = std::filesystem::canonical(home / "My \"Zephlin\"");
    std::string expected;
    json::append_string(expected, canonical.string());
    EXPECT_EQ(testing::read_file(folder / "last-launched-root.json"), expected);
    // Reads the file with the reader from the stack code, so writer and reader are checked against
    // each other.
    EXPECT_EQ(stack::read_last_launched_root(folder), canonical);

    // A root that is missing fails while its path is being resolved, before anything is written,
    // so the earlier record survives.
    auto missing = save_last_launched_root(folder, home / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().said, remember_root_sentence);
    EXPECT_EQ(testing::read_file(folder / "last-launched-root.json"), expected) << "the old record stays";

    home.write("a-file", "x");
    // A regular file stands where a parent folder is needed, so creating the folders fails and no
    // record is attempted.
    auto no_folder = save_last_launched_root(home / "a-file" / "sub", home / "link");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().said, remember_root_sentence);

    // Nothing is wrong with the installation when only the per-user record fails: no return to Install.
    std::filesystem::create_directories(home / "blocked" / "last-launched-root.json.tmp");
    auto blocked = save_last_launched_root(home / "blocked", home / "link");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().said, remember_root_sentence);
    // The detail starts with the record's own name and not the temporary one; the rest is system
    // text and is left open.
    EXPECT_TRUE(blocked.error().detail->starts_with((home / "blocked" / "last-launched-root.json").string() + ": "))
        << *blocked.error().detail;

    // The byte FF never occurs in valid UTF-8, yet the folder can be created and made canonical.
    // Only the check of the text can stop it.
    std::filesystem::create_directory(home / "bad\xFFname");
    auto not_utf8 = save_last_launched_root(home / "other", home / "bad\xFFname");
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().said, remember_root_sentence);
    EXPECT_EQ(not_utf8.error().detail, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace zephlin::installation
