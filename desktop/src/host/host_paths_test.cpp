/*
 * Checks the path rules, quoting, backup names and text helpers mostly from tables, where a row
 * holds the input and the expected answer and a trace names the row that fails. The text rules
 * take the system as a value, so one build exercises three systems. Two groups touch a real file
 * system: path resolution runs on a temporary tree of links built anew for each test, and the
 * search for a free backup name looks through a held folder while the test fills it. The quoted
 * texts are also handed to a real shell. Case-sensitive names and `/bin/sh` are assumed, so the
 * expectations for the real tree are those of Linux.
 */
#include "host/host_paths.h"

#include "platform/process/process.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zephlin::host {
namespace {

using fs::HostSystem;
namespace stdfs = std::filesystem;

constexpr auto windows = HostSystem::windows;
constexpr auto linux_host = HostSystem::linux;
constexpr auto macos = HostSystem::macos;

// Folds a result into one string so that a table can hold "ok" or a refusal text in the same
// column. No refusal text is "ok", so the two cannot be confused.
std::string describe(const std::expected<void, HostFailure>& result) { return result ? "ok" : result.error().text; }

// The order of the checks decides which text a path gets. `C:x` shows it: on Windows the drive is
// a prefix without a root, so the answer is the upward text; on Linux it is an ordinary name
// holding a colon, so only the later check for reserved names refuses it.
TEST(CheckRelativePath, RefusesAbsoluteAndUpwardPathsBySystem) {
    const std::string ok = "ok";
    const std::string relative(path_must_be_relative_text);
    const std::string upward(path_traverses_upward_text);
    const std::string reserved(path_name_reserved_text);
    struct Case {
        HostSystem system;
        const char* path;
        std::string answer;
    };
    // On Windows `\x` and `/x` have a root but no prefix, so they are not absolute and get the
    // upward text, while `C:\x` has both and gets the relative one. `...` is no `..` component; it
    // is refused because the name ends in a dot. `a/..` is refused although it would only lead
    // back to the folder itself: `..` is never evaluated, just rejected.
    const std::vector<Case> cases = {
        {linux_host, "notes/a.txt", ok},
        {linux_host, "./notes//a.txt", ok},
        {linux_host, "", ok},
        {linux_host, ".", ok},
        {linux_host, "notes\\..\\a.txt", ok},  // one name: POSIX separates at "/" only
        {linux_host, "C:x", reserved},
        {linux_host, "...", reserved},
        {linux_host, "../x", upward},
        {linux_host, "a/../../x", upward},
        {linux_host, "a/..", upward},
        {linux_host, "/etc/passwd", relative},
        {linux_host, "//x", relative},
        {macos, "/Users", relative},
        {macos, "a/../b", upward},
        {windows, "notes/a.txt", ok},
        {windows, "notes\\a.txt", ok},
        {windows, ".\\notes/a.txt", ok},
        {windows, "", ok},
        {windows, "../x", upward},
        {windows, "a\\..\\..\\x", upward},
        {windows, "C:x", upward},
        {windows, "\\x", upward},
        {windows, "/x", upward},
        {windows, "C:\\x", relative},
        {windows, "C:/x", relative},
        {windows, "\\\\server\\share\\x", relative},
        {windows, "//server/share/x", relative},
        {windows, "\\\\?\\C:\\x", relative},
        {windows, "\\\\?\\UNC\\server\\share", relative},
        {windows, "\\\\.\\pipe\\x", relative},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(fs::host_system_name(c.system)) + " " + c.path);
        const auto result = check_relative_path(c.system, c.path);
        EXPECT_EQ(describe(result), c.answer);
        // `error()` may be read only when there is no value, so the kind is checked for refused
        // rows alone.
        if (!result) {
            EXPECT_EQ(result.error().kind, HostFailureKind::Refused);
        }
    }
}

// A name that Windows would open as a device, trim, or read as a stream is refused on every system,
// in any folder of the path; names that only look alike pass.
TEST(CheckRelativePath, RefusesNamesWindowsReservesOnEverySystem) {
    struct Case {
        const char* path;
        bool refused;
    };
    // The device name is looked for before the first dot, so `aux.tar.gz` is refused, and spaces
    // before that dot do not hide it, as in `CON .txt`. A port needs exactly one digit: `COM` and
    // `com10` pass, while the superscript one in `com¹.txt` counts as a digit. A leading dot or
    // space is harmless; only trailing ones are refused, in folder names as well as in the last
    // name.
    const std::vector<Case> cases = {
        {"CON", true},
        {"con", true},
        {"notes/Nul.txt", true},
        {"aux.tar.gz", true},
        {"prn", true},
        {"COM1", true},
        {"com9.log", true},
        {"LPT1", true},
        {"lpt9.txt", true},
        {"COM0", true},
        {"com\u00b9.txt", true},
        {"CONIN$", true},
        {"conout$.x", true},
        {"CON .txt", true},
        {"nul/notes.txt", true},
        {"notes/a.", true},
        {"notes./a.txt", true},
        {"notes/a ", true},
        {"notes /a.txt", true},
        {"notes.txt:secret", true},
        {"a/b:c/d", true},
        {"console", false},
        {"nullable.txt", false},
        {"com10", false},
        {"lpt", false},
        {"COM", false},
        {"xcon.txt", false},
        {"auxiliary/a.txt", false},
        {".hidden", false},
        {" lead.txt", false},
        {"notes/a.txt", false},
    };
    for (const auto system : {linux_host, macos, windows}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            const auto result = check_relative_path(system, c.path);
            if (!c.refused) {
                EXPECT_TRUE(result) << describe(result);
                // Rows that must pass end here, since the lines below read an error that a
                // successful result does not hold.
                continue;
            }
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, HostFailureKind::Refused);
            EXPECT_EQ(result.error().text, path_name_reserved_text);
        }
    }
}

// Four spellings of one file must give one sandbox path, one host path and one backup name;
// otherwise the same file could be addressed under different names on the two sides.
TEST(SandboxSpelling, TheSameFileOnWindowsWhateverItsSeparators) {
    for (const char* path : {"notes/a.txt", "notes\\a.txt", "./notes/a.txt", "notes\\\\.\\a.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(sandbox_path(windows, path), "/approved/notes/a.txt");
        // After the `\\?\` prefix only `\` separates, so a `/` copied over unchanged would become
        // part of a name. The join therefore splits the relative path first and writes its names
        // back with `\`.
        EXPECT_EQ(join_onto_canonical(windows, "\\\\?\\C:\\Data", path), "\\\\?\\C:\\Data\\notes\\a.txt");
        EXPECT_EQ(backup_file_name(windows, path, std::chrono::system_clock::time_point(std::chrono::seconds(9))),
                  "9-notes__a.txt");
    }
}

TEST(SandboxSpelling, SandboxPaths) {
    struct Case {
        HostSystem system;
        std::string relative;
        std::string sandbox;
    };
    // A backslash is part of the name on Linux, so `a\b` stays one name, but it separates on
    // Windows, where the same text becomes `a/b`. The quote in `it's here` is left alone because
    // quoting is the separate job of `shell_quote`. The lone byte FF is replaced by the three
    // bytes of U+FFFD.
    const std::vector<Case> cases = {
        {linux_host, "", "/approved"},
        {linux_host, ".", "/approved"},
        {linux_host, "./", "/approved"},
        {linux_host, "notes/a.txt", "/approved/notes/a.txt"},
        {linux_host, "./a//b/", "/approved/a/b"},
        {linux_host, "a\\b", "/approved/a\\b"},
        {linux_host, "it's here", "/approved/it's here"},
        {linux_host, "bad\xFFname", "/approved/bad\xEF\xBF\xBDname"},
        {windows, "a\\b", "/approved/a/b"},
        {windows, ".", "/approved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(sandbox_path(c.system, c.relative), c.sandbox);
    }
    EXPECT_EQ(join_onto_canonical(linux_host, "/srv/Data", "./a//b/."), "/srv/Data/a/b");
    // An empty relative path adds no trailing separator, so the result still equals the canonical
    // folder.
    EXPECT_EQ(join_onto_canonical(linux_host, "/srv/Data", ""), "/srv/Data");
    // The root already ends in its separator; adding another would give `//etc`.
    EXPECT_EQ(join_onto_canonical(linux_host, "/", "etc"), "/etc");
}

TEST(ShellQuote, QuotesForTheShell) {
    // A single-quoted shell word cannot contain a quote, so the word is closed, an escaped quote
    // is added and a new word part is opened: `'it'`, `\'`, `'s'`. The shell joins adjacent parts
    // into one word.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    // Without the empty pair of quotes the shell would see no argument at all, and the arguments
    // after it would move up by one.
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("''"), "''\\'''\\'''");

    // What a real shell makes of the quoted texts is the texts themselves, one word each.
    const std::vector<std::string> texts = {"it's", "", "a b\tc", "$(touch pwned)", "`id`", "$HOME", "a\nb",
                                            "'; rm -rf / #", "\\'", "--", "*", "\xC3\xA4 \xE2\x80\xAE"};
    testing::TempDir folder;
    process::Command command;
    // `printf` repeats its format for every argument, so each word comes back followed by a NUL. A
    // NUL cannot occur inside a shell argument, which makes it a reliable end mark even for the
    // text holding a newline.
    std::string script = "printf '%s\\0'";
    for (const auto& text : texts) script += " " + shell_quote(text);
    command.argv = {"/bin/sh", "-c", script};
    // The command starts in an empty folder, so a `touch pwned` that escaped its quotes would
    // leave a file for the last check to find.
    command.working_directory = folder.path();
    auto output = process::run(command);
    ASSERT_TRUE(output) << output.error();
    ASSERT_TRUE(output->status.success()) << output->err;
    std::vector<std::string> words;
    std::size_t start = 0;
    // Each pass takes the bytes up to the next NUL and continues just behind it. Two neighbouring
    // NULs give an empty string, which is how the empty text is found again.
    for (std::size_t end; (end = output->out.find('\0', start)) != std::string::npos; start = end + 1) {
        words.push_back(output->out.substr(start, end - start));
    }
    EXPECT_EQ(words, texts);
    EXPECT_TRUE(stdfs::is_empty(folder.path()));  // nothing ran
}

// ---- containment -------------------------------------------------------------------------------------

TEST(IsInsideFolder, ComponentsSeparatorsAndLetterCase) {
    struct Case {
        HostSystem system;
        const char* folder;
        const char* path;
        bool inside;           // the containment that lets paths through
        bool inside_any_case;  // the refuse-only test
    };
    // `srv/Data/x` lacks the root and so matches nothing under `/srv/Data`. In `/srv/Data/../etc`
    // the folder's components do match, but the `..` makes the first test say no, while the second
    // takes it as a name and says yes. `\\?\C:` and `C:` are different prefixes even for the same
    // disk, so both paths must come in the same form.
    const std::vector<Case> cases = {
        {linux_host, "/srv/Data", "/srv/Data", true, true},
        {linux_host, "/srv/Data", "/srv/Data/", true, true},
        {linux_host, "/srv/Data/", "/srv/Data/notes/a.txt", true, true},
        {linux_host, "/srv/Data", "/srv/data/notes", false, true},  // a sibling that differs in case only
        {linux_host, "/srv/data", "/srv/Data", false, true},
        {linux_host, "/srv/\xC3\x84rger", "/srv/\xC3\xA4rger/x", false, true},  // Ärger, ärger
        {linux_host, "/srv/Data", "/srv/Data2", false, false},
        {linux_host, "/srv/Data", "/srv", false, false},
        {linux_host, "/srv/Data", "srv/Data/x", false, false},
        {linux_host, "/srv/Data", "/srv/Data/../etc", false, true},
        {linux_host, "", "/srv", false, false},
        {macos, "/Users/me/Data", "/users/me/DATA/x", true, true},
        {windows, "C:\\Data", "c:\\data\\Sub", true, true},
        {windows, "C:\\Data", "C:/Data/sub/", true, true},
        {windows, "C:\\Data", "C:\\Data2", false, false},
        {windows, "C:\\Data", "D:\\Data", false, false},
        {windows, "\\\\?\\C:\\Data", "\\\\?\\c:\\DATA\\x", true, true},
        {windows, "\\\\?\\C:\\Data", "C:\\Data\\x", false, false},
        {windows, "\\\\Server\\Share", "\\\\server\\share\\x", true, true},
        {windows, "C:\\\xC3\x89T\xC3\x89", "c:\\\xC3\xA9t\xC3\xA9\\x", true, true},  // ÉTÉ, été
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(fs::host_system_name(c.system)) + " " + c.folder + " | " + c.path);
        EXPECT_EQ(is_inside_folder(c.system, c.folder, c.path), c.inside);
        // In every row where the first test is true this one is true as well; a refusal check that
        // matched less than the permitting test would leave a gap.
        EXPECT_EQ(is_inside_folder_any_case(c.system, c.folder, c.path), c.inside_any_case);
    }
}

// Letter case counts here even on macOS and Windows, so a path that passes `is_inside_folder`
// there can still be refused. `C:/Data/notes/a.txt` shows that the rest is rebuilt from its names,
// as `notes\a.txt`, rather than cut out of the input.
TEST(PathBelowRoot, RemovesTheFolderExactly) {
    struct Case {
        HostSystem system;
        const char* folder;
        const char* path;
        std::optional<std::string> rest;  // none: refused
    };
    const std::vector<Case> cases = {
        {linux_host, "/srv/Data", "/srv/Data/notes/a.txt", "notes/a.txt"},
        {linux_host, "/srv/Data", "/srv/Data", ""},
        {linux_host, "/srv/Data/", "/srv/Data/x", "x"},
        {linux_host, "/srv/Data", "/srv/data/x", std::nullopt},
        {linux_host, "/srv/Data", "/srv/Data2/x", std::nullopt},
        {linux_host, "", "/srv/x", std::nullopt},
        {macos, "/Users/me", "/users/me/x", std::nullopt},
        {windows, "\\\\?\\C:\\Data", "\\\\?\\C:\\Data\\notes\\a.txt", "notes\\a.txt"},
        {windows, "C:\\Data", "C:/Data/notes/a.txt", "notes\\a.txt"},
        {windows, "C:\\Data", "c:\\data\\x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " | " + c.path);
        // Both functions get the same input and must agree on the rest and on when to refuse; only
        // the refusal text tells a read from a write.
        const auto read = path_below_root(c.system, c.folder, c.path);
        const auto write = write_path_below_root(c.system, c.folder, c.path);
        if (c.rest) {
            // Asserted before the values are read, because dereferencing a result that holds an
            // error is undefined.
            ASSERT_TRUE(read && write);
            EXPECT_EQ(*read, *c.rest);
            EXPECT_EQ(*write, *c.rest);
        } else {
            ASSERT_FALSE(read || write);
            EXPECT_EQ(read.error(), (HostFailure{HostFailureKind::Refused, std::string(path_escaped_text)}));
            EXPECT_EQ(write.error(), (HostFailure{HostFailureKind::Refused, std::string(write_escaped_text)}));
        }
    }
}

// ---- resolution on a real tree -------------------------------------------------------------------------

// Temp tree:
//   Data/notes/a.txt, Data/inner -> notes, Data/out -> ../outside, Data/out_abs -> <tmp>/outside/secret.txt,
//   Data/case_twin -> ../data/twin.txt, Data/dangling -> missing, Data/loop -> loop
//   data/twin.txt          (a sibling of Data that differs in letter case only)
//   outside/secret.txt
//   via -> Data            (the granted folder reached through a link)
class ResolveExistingPath : public ::testing::Test {
protected:
    // The files come first, since a link can be created only in a folder that exists. A relative
    // link target is read from the link's own folder, so `notes` in `Data/inner` means
    // `Data/notes`. `Data` and `data` must be two folders, which needs a file system that tells
    // case apart.
    void SetUp() override {
        tree.write("Data/notes/a.txt", "a");
        tree.write("data/twin.txt", "twin");
        tree.write("outside/secret.txt", "secret");
        stdfs::create_directory_symlink("notes", tree / "Data/inner");
        stdfs::create_directory_symlink("../outside", tree / "Data/out");
        stdfs::create_symlink(tree / "outside/secret.txt", tree / "Data/out_abs");
        stdfs::create_symlink("../data/twin.txt", tree / "Data/case_twin");
        stdfs::create_symlink("missing", tree / "Data/dangling");
        stdfs::create_symlink("loop", tree / "Data/loop");
        stdfs::create_directory_symlink("Data", tree / "via");
        // Made canonical because the temporary folder may itself be reached through a link, and
        // the resolved paths are compared with this one.
        root = stdfs::canonical(tree / "Data");
    }

    testing::TempDir tree;
    stdfs::path root;
};

TEST_F(ResolveExistingPath, InsideResolvedLinksOutRefused) {
    const std::string escaped(path_escaped_text);
    const std::string unavailable(path_unavailable_text);
    struct Case {
        const char* relative;
        std::string answer;  // a path below the canonical root, or a refusal text
        bool refused;
    };
    // `inner/../../outside` is refused by its text, before any link is followed. `dangling` points
    // inside the folder, but its target does not exist, so it is unavailable rather than escaped;
    // the containment test needs a canonical path and comes after that step. `notes/a.txt/x` fails
    // because a file is used as a folder.
    const std::vector<Case> cases = {
        {"notes/a.txt", "notes/a.txt", false},
        {"./notes//a.txt", "notes/a.txt", false},
        {"", "", false},
        {".", "", false},
        {"inner/a.txt", "notes/a.txt", false},  // a link inside resolves to its target
        {"inner", "notes", false},
        {"out", escaped, true},
        {"out/secret.txt", escaped, true},
        {"out_abs", escaped, true},
        {"case_twin", escaped, true},  // Data is not data on Linux
        {"missing.txt", unavailable, true},
        {"dangling", unavailable, true},
        {"loop", unavailable, true},
        {"notes/a.txt/x", unavailable, true},
        {"../outside/secret.txt", std::string(path_traverses_upward_text), true},
        {"inner/../../outside", std::string(path_traverses_upward_text), true},
        {"/etc", std::string(path_must_be_relative_text), true},
    };
    // The same folder directly, through a link and with a `..` in it. The folder is made canonical
    // before anything is compared, so all three must give identical answers.
    for (const stdfs::path& folder : {tree / "Data", tree / "via", tree / "Data/notes/.."}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(folder.string() + " | " + c.relative);
            const auto resolved = resolve_existing_path(folder, c.relative);
            if (c.refused) {
                ASSERT_FALSE(resolved) << resolved->string();
                EXPECT_EQ(resolved.error(), (HostFailure{HostFailureKind::Refused, c.answer}));
                continue;
            }
            ASSERT_TRUE(resolved) << resolved.error().text;
            // `root / ""` would end in a separator and not compare equal to `root`, so an empty
            // answer is compared with the root itself.
            EXPECT_EQ(*resolved, c.answer.empty() ? root : root / c.answer);
            // The resolved path must also pass the exact removal of the root, which gives back the
            // path with its links resolved: `inner/a.txt` comes back as `notes/a.txt`.
            EXPECT_EQ(path_below_root(root, *resolved), c.answer);
        }
    }
    // An empty relative path passes the path check, so this refusal comes from the missing folder
    // itself.
    EXPECT_EQ(resolve_existing_path(tree / "gone", "").error().text, unavailable);
}

TEST_F(ResolveExistingPath, CanonicalPaths) {
    EXPECT_EQ(canonical_host_path(tree / "via/notes/../notes/a.txt"), root / "notes/a.txt");
    EXPECT_EQ(canonical_host_path(tree / "Data/dangling").error(),
              (HostFailure{HostFailureKind::Refused, std::string(path_unavailable_text)}));
    // An empty path is a failure and does not stand for the current directory.
    EXPECT_FALSE(canonical_host_path(""));
    EXPECT_TRUE(is_inside_folder(root, root / "notes"));
    EXPECT_FALSE(is_inside_folder(root, stdfs::canonical(tree / "data")));
    EXPECT_TRUE(is_inside_folder_any_case(root, stdfs::canonical(tree / "data")));
}

// ---- backups ---------------------------------------------------------------------------------------

std::chrono::system_clock::time_point at_seconds(double seconds) {
    // The cast is explicit because fractional seconds do not convert to the clock's whole ticks by
    // themselves. It keeps the fraction, so 17.999 reaches the code under test as a time just
    // before second 18.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

TEST(BackupFileName, NamesFromTheRelativePath) {
    struct Case {
        HostSystem system;
        const char* relative;
        double seconds;
        const char* name;
    };
    // Replacement goes by character, not by byte: the two bytes of `ä` give one `_`, so `ä b`
    // becomes `__b`, then `__` joins the names and `ç.txt` becomes `_.txt`. Bytes that are not
    // UTF-8 give one `_` each. A time of 17.999 is cut to 17, not rounded, and -5 is raised to 0.
    const std::vector<Case> cases = {
        {linux_host, "notes/today.md", 17, "17-notes__today.md"},
        {linux_host, "notes/today.md", 17.999, "17-notes__today.md"},
        {linux_host, "\xC3\xA4 b/\xC3\xA7.txt", 5, "5-__b___.txt"},  // ä b/ç.txt
        {linux_host, "./a//b-c_d.e", 1, "1-a__b-c_d.e"},
        {linux_host, "notes\\today.md", 2, "2-notes_today.md"},
        {linux_host, "bad\xFF\xFEname", 2, "2-bad__name"},
        {linux_host, "$(x);'y'", 2, "2-__x___y_"},
        {linux_host, "", 3, "3-file"},
        {linux_host, ".", 3, "3-file"},
        {linux_host, "a.txt", -5, "0-a.txt"},
        {windows, "notes\\today.md", 17, "17-notes__today.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(backup_file_name(c.system, c.relative, at_seconds(c.seconds)), c.name);
    }
}

TEST(FreeBackupName, CountsUpOnlyWhenTheNameIsTaken) {
    testing::TempDir root;
    const auto now = at_seconds(17.4);
    const auto backups = root / ".zephlin-backups";
    // Held before the backup folder exists, so the later answers also show that the hold sees
    // entries created after it was taken.
    auto held = fs::hold_folder(root.path());
    ASSERT_TRUE(held) << held.error().text;

    // No backup folder yet: the plain name.
    EXPECT_EQ(free_backup_name(*held, "notes/today.md", now), "17-notes__today.md");

    struct Step {
        const char* take;      // what an earlier overwrite left under the name just answered
        const char* expected;  // the next answer
    };
    // The order matters: writing the file creates the backup folder, which the link and the folder
    // of the later steps need. A link without a target must count as taken, although a check that
    // followed it would report nothing there.
    const std::vector<Step> steps = {
        {"file", "17-2-notes__today.md"},
        {"dangling link", "17-3-notes__today.md"},
        {"folder", "17-4-notes__today.md"},
    };
    std::string name = "17-notes__today.md";
    for (const auto& step : steps) {
        SCOPED_TRACE(step.take);
        const std::string_view take = step.take;
        if (take == "file") {
            root.write(stdfs::path(".zephlin-backups") / name, "first");
        } else if (take == "dangling link") {
            stdfs::create_symlink("nowhere", backups / name);
        } else {
            stdfs::create_directory(backups / name);
        }
        auto next = free_backup_name(*held, "notes/today.md", now);
        ASSERT_TRUE(next) << next.error().text;
        EXPECT_EQ(*next, step.expected);
        // The next step occupies the name just answered, so the counter has to pass all earlier
        // ones: 2, then 3, then 4.
        name = *next;
    }
    // Another second, or another file, starts again from the plain name.
    EXPECT_EQ(free_backup_name(*held, "notes/today.md", at_seconds(18)), "18-notes__today.md");
    // The counter belongs to the full name, not to the second: three taken names for `today.md`
    // leave `other.md` at its plain name.
    EXPECT_EQ(free_backup_name(*held, "notes/other.md", now), "17-notes__other.md");
    EXPECT_EQ(testing::read_file(backups / "17-notes__today.md"), "first");

    // A name the file system cannot even look up is a file failure, not a guess.
    const auto failed = free_backup_name(*held, std::string(300, 'n'), now);
    // 300 letters are longer than the 255 bytes that common Linux file systems allow for a name,
    // so the lookup fails with something other than "not found". Taking that for a free name would
    // hand out one that cannot be created.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HostFailureKind::File);
    EXPECT_TRUE(failed.error().text.starts_with("could not look into the backup folder: ")) << failed.error().text;
}

// ---- output, clock, colon ------------------------------------------------------------------------------

TEST(DecodeHostOutput, LimitThenUtf8) {
    struct Case {
        std::string bytes;
        std::uint64_t limit;
        std::optional<std::string> failure;
    };
    // The limit counts bytes, so `ää` needs 4, and it is checked before the encoding: six bytes
    // with a limit of 5 report the size even though four of them are not UTF-8. Empty output fits
    // a limit of 0.
    const std::vector<Case> cases = {
        {"abcde", 5, std::nullopt},
        {"", 0, std::nullopt},
        {"\xC3\xA4\xC3\xA4", 4, std::nullopt},
        {"abcdef", 5, "Host operation output exceeded 5 bytes."},
        {"ab\xFF\xFF\xFF\xFF", 5, "Host operation output exceeded 5 bytes."},
        {"ab\xFF", 5, std::string(output_not_utf8_text)},
        {"\xC0\xAF", 5, std::string(output_not_utf8_text)},           // overlong "/"
        {"\xED\xA0\x80", 5, std::string(output_not_utf8_text)},       // a UTF-16 surrogate
        {"\xC3", 65536, std::string(output_not_utf8_text)},           // cut in the middle of a character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto decoded = decode_host_output(c.bytes, c.limit);
        if (!c.failure) {
            ASSERT_TRUE(decoded);
            EXPECT_EQ(*decoded, c.bytes);
        } else {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), (HostFailure{HostFailureKind::Sandbox, *c.failure}));
        }
    }
}

TEST(Clock, MillisecondsSince1970) {
    using namespace std::chrono;
    // 1,234,999,999 ns are 1234.999999 ms; the rest is dropped, where rounding would give 1235.
    EXPECT_EQ(unix_millis(system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(1'234'999'999)))),
              1234u);
    EXPECT_EQ(unix_millis(system_clock::time_point(seconds(-1))), 0u);
    const auto before = unix_millis(system_clock::now());
    const auto now = now_millis();
    // Checked before the difference below, which is unsigned and would wrap to a huge number if
    // `now` were smaller.
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 60'000u);
}

TEST(SplitAtColon, FirstColonOfEitherKind) {
    using Split = std::optional<std::pair<std::string_view, std::string_view>>;
    auto split = [](std::string_view label, std::string_view value) { return Split(std::pair{label, value}); };
    struct Case {
        const char* line;
        Split split;
    };
    // The full-width colon is three bytes, EF BC 9A, and all of them must be left out of the
    // value. Whichever colon stands first wins, and a later one of either kind stays in the value.
    // The literal is broken before `c` because `c` is a hex digit and would otherwise be read as
    // part of the escape `\x9A`.
    const std::vector<Case> cases = {
        {"Name : value", split("Name ", " value")},
        {"a:b:c", split("a", "b:c")},
        {"WSL \xEF\xBC\x9A 2.0:1", split("WSL ", " 2.0:1")},  // full-width colon first
        {"a:b\xEF\xBC\x9A" "c", split("a", "b\xEF\xBC\x9A" "c")},
        {":x", split("", "x")},
        {"x:", split("x", "")},
        {"no separator", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split_at_colon(c.line), c.split);
    }
}

}  // namespace
}  // namespace zephlin::host
