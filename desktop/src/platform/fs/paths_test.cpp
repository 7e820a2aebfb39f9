/*
 * Checks the path helpers against Windows, Linux and macOS rules on whatever machine runs the
 * tests, because most helpers take the system as an argument. Folder lookups also take their
 * environment from a map, so one table row holds the variables and the folder they must lead to.
 * Two tests leave this pure setting: one changes the process environment through scoped guards,
 * and one creates real folders and a link in a temporary directory. A row that fails names its
 * system and input, so it can be found without a debugger.
 */
#include "platform/fs/paths.h"

#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <map>

namespace zephlin::fs {
namespace {

using zephlin::testing::TempDir;
namespace stdfs = std::filesystem;

// The lambda owns the map, so the lookup stays usable after the caller's map is gone. The name is
// copied into a std::string because this map type cannot be searched with a string_view. A
// variable set to "" comes back as an empty string and a missing one as nullopt, so rows can test
// the two apart.
EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

// Compares spelling rather than std::filesystem paths, whose equality works by component and would
// let "/a//b" pass for "/a/b". No path stays nullopt and so differs from an empty path.
std::optional<std::string> text(const std::optional<stdfs::path>& path) {
    if (!path) return std::nullopt;
    return path->string();
}

// Lets a table row name the lookup to run. The trace prints the numeric value, from 0 for home to
// 4 for temp, so the order matters when reading a failure.
enum class Folder { home, local, roaming, cache, temp };

// The switch has no default, so a compiler that warns about unhandled enumerators will point here
// when a folder is added.
std::optional<stdfs::path> known(Folder folder, HostSystem system, const EnvLookup& env) {
    switch (folder) {
        case Folder::home: return home_folder(system, env);
        case Folder::local: return local_app_data_folder(system, env);
        case Folder::roaming: return roaming_app_data_folder(system, env);
        case Folder::cache: return cache_folder(system, env);
        case Folder::temp: return temp_folder(system, env);
    }
    // Reached only by a value outside the enumerators; it gives that path a defined result.
    return std::nullopt;
}

TEST(KnownFolders, FollowEachSystemsRulesFromTheEnvironment) {
    using enum HostSystem;
    // Has no APPDATA, LOCALAPPDATA or TEMP, which forces the fallback under the profile and, for
    // temp, no folder at all.
    const std::map<std::string, std::string> win_home = {{"USERPROFILE", "C:\\Users\\ann"}};
    // These folders sit on D: while the profile is on C:, so the result shows which source was
    // used.
    const std::map<std::string, std::string> win_full = {{"USERPROFILE", "C:\\Users\\ann"},
                                                         {"LOCALAPPDATA", "D:\\Local"},
                                                         {"APPDATA", "D:\\Roaming"},
                                                         {"TEMP", "D:\\Temp"}};
    const std::map<std::string, std::string> nix_home = {{"HOME", "/home/ann"}};
    // Also used by the macOS rows, where the same variables must change nothing: local data still
    // lands in /home/ann/Library.
    const std::map<std::string, std::string> xdg = {{"HOME", "/home/ann"},
                                                    {"XDG_DATA_HOME", "/xdg/data"},
                                                    {"XDG_CONFIG_HOME", "/xdg/config"},
                                                    {"XDG_CACHE_HOME", "/xdg/cache"},
                                                    {"TMPDIR", "/scratch"}};
    // Holds both kinds of unusable value, two relative paths and an empty one. "rel/data" must
    // give way to /home/ann/.local/share, and the empty cache value to /home/ann/.cache.
    const std::map<std::string, std::string> relative_xdg = {{"HOME", "/home/ann"},
                                                             {"XDG_DATA_HOME", "rel/data"},
                                                             {"XDG_CONFIG_HOME", "rel/config"},
                                                             {"XDG_CACHE_HOME", ""}};
    struct Case {
        HostSystem system;
        std::map<std::string, std::string> env;
        Folder folder;
        // Nullopt means that the lookup must find no folder, not that the row skips the check.
        std::optional<std::string> expected;
    };
    // When both are set, TMP beats TEMP: E:\t wins over D:\Temp. A profile that already ends in a
    // backslash must not get a second one before AppData.
    const Case cases[] = {
        // Home: HOME first, then USERPROFILE, on every system; empty counts as unset.
        {linux, {{"HOME", "/home/ann"}, {"USERPROFILE", "/other"}}, Folder::home, "/home/ann"},
        {windows, {{"HOME", ""}, {"USERPROFILE", "C:\\Users\\ann"}}, Folder::home, "C:\\Users\\ann"},
        {macos, {}, Folder::home, std::nullopt},
        // Windows: the variables, else the folders under the profile.
        {windows, win_full, Folder::local, "D:\\Local"},
        {windows, win_full, Folder::roaming, "D:\\Roaming"},
        {windows, win_full, Folder::cache, "D:\\Local"},
        {windows, win_full, Folder::temp, "D:\\Temp"},
        {windows, win_home, Folder::local, "C:\\Users\\ann\\AppData\\Local"},
        {windows, win_home, Folder::roaming, "C:\\Users\\ann\\AppData\\Roaming"},
        {windows, {{"USERPROFILE", "C:\\Users\\ann\\"}}, Folder::roaming, "C:\\Users\\ann\\AppData\\Roaming"},
        {windows, {{"TMP", "E:\\t"}, {"TEMP", "D:\\Temp"}}, Folder::temp, "E:\\t"},
        {windows, win_home, Folder::temp, std::nullopt},
        {windows, {}, Folder::local, std::nullopt},
        // Linux: absolute XDG variables, else the usual dot folders.
        {linux, xdg, Folder::local, "/xdg/data"},
        {linux, xdg, Folder::roaming, "/xdg/config"},
        {linux, xdg, Folder::cache, "/xdg/cache"},
        {linux, xdg, Folder::temp, "/scratch"},
        {linux, relative_xdg, Folder::local, "/home/ann/.local/share"},
        {linux, relative_xdg, Folder::roaming, "/home/ann/.config"},
        {linux, relative_xdg, Folder::cache, "/home/ann/.cache"},
        {linux, nix_home, Folder::temp, "/tmp"},
        {linux, {}, Folder::roaming, std::nullopt},
        // macOS: the Library folders; XDG variables do not apply.
        {macos, xdg, Folder::local, "/home/ann/Library/Application Support"},
        {macos, xdg, Folder::roaming, "/home/ann/Library/Application Support"},
        {macos, xdg, Folder::cache, "/home/ann/Library/Caches"},
        {macos, nix_home, Folder::temp, "/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << host_system_name(c.system) << " folder " << static_cast<int>(c.folder)
                                          << " expecting " << c.expected.value_or("<none>"));
        // Both sides are optionals, so an expected nullopt matches only a missing folder.
        EXPECT_EQ(text(known(c.folder, c.system, env_of(c.env))), c.expected);
    }
}

// Two values of HOME in one test show that nothing is kept from the first call: the folder moves
// from /first/.config to /second/.config.
TEST(KnownFolders, ReadTheProcessEnvironmentOnEveryCall) {
    zephlin::testing::ScopedEnv home("HOME", "/first");
    // An XDG_CONFIG_HOME set on the machine running the test would otherwise decide the result in
    // place of HOME.
    zephlin::testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(text(roaming_app_data_folder(HostSystem::linux)), "/first/.config");
    // Locals are destroyed in reverse order, so this guard ends before the outer one on the same
    // variable.
    zephlin::testing::ScopedEnv again("HOME", "/second");
    EXPECT_EQ(text(roaming_app_data_folder(HostSystem::linux)), "/second/.config");
}

TEST(PathText, JoinAndAbsoluteFollowTheSystem) {
    using enum HostSystem;
    EXPECT_EQ(join_path(windows, "C:\\a", "b"), "C:\\a\\b");
    EXPECT_EQ(join_path(windows, "C:/a/", "b"), "C:/a/b");
    EXPECT_EQ(join_path(linux, "/a", "b"), "/a/b");
    EXPECT_EQ(join_path(linux, "/a/", "b"), "/a/b");
    // An empty folder adds no separator; "/b" would turn a relative name into an absolute path.
    EXPECT_EQ(join_path(linux, "", "b"), "b");

    struct Case {
        HostSystem system;
        std::string_view path;
        bool absolute;
    };
    // On Windows a drive or a leading slash alone is not enough: "C:x" depends on that drive's
    // current folder and "\x" on the current drive.
    const Case cases[] = {
        {linux, "/x", true},          {linux, "x/y", false},         {linux, "", false},
        {linux, "C:\\x", false},      {windows, "C:\\x", true},      {windows, "c:/x", true},
        {windows, "\\\\srv\\s", true}, {windows, "C:x", false},       {windows, "\\x", false},
        {windows, "/x", false},       {macos, "/Users/ann", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_absolute_path(c.system, c.path), c.absolute) << host_system_name(c.system) << " " << c.path;
    }
}

TEST(SearchPath, SplitsAndJoinsWithTheSystemsSeparator) {
    using enum HostSystem;
    EXPECT_EQ(search_path_separator(windows), ';');
    EXPECT_EQ(search_path_separator(linux), ':');

    using List = std::vector<std::string>;
    // The text splits into four pieces, two of them empty, and the empty ones are dropped.
    EXPECT_EQ(split_search_path(windows, "C:\\bin;;D:\\tools;"), (List{"C:\\bin", "D:\\tools"}));
    // Quotes shield the semicolon and are then removed, so this is two entries rather than three.
    EXPECT_EQ(split_search_path(windows, "\"C:\\odd;dir\";D:\\x"), (List{"C:\\odd;dir", "D:\\x"}));
    EXPECT_EQ(split_search_path(linux, "/usr/bin::/bin:"), (List{"/usr/bin", "/bin"}));
    EXPECT_EQ(split_search_path(linux, ""), List{});

    const List entries = {"C:\\engine\\bin", "C:\\Windows"};
    EXPECT_EQ(join_search_path(windows, entries).value(), "C:\\engine\\bin;C:\\Windows");
    const List posix = {"/opt/engine/bin", "/usr/bin"};
    EXPECT_EQ(join_search_path(linux, posix).value(), "/opt/engine/bin:/usr/bin");
    EXPECT_EQ(join_search_path(linux, List{}).value(), "");

    // Entries that could not be read back are refused rather than split in two.
    for (const auto& [system, bad] : {std::pair{windows, "C:\\a;b"}, std::pair{windows, "C:\\\"q\""},
                                      std::pair{linux, "/a:b"}}) {
        // The good entry in front shows that one bad entry fails the whole join instead of being
        // left out.
        const List list = {"/ok", bad};
        auto joined = join_search_path(system, list);
        // ASSERT leaves the test here, since reading error() from a result that holds a value is
        // undefined.
        ASSERT_FALSE(joined.has_value()) << bad;
        EXPECT_EQ(joined.error(), "folder contains the search path separator");
    }
    // What one system joins, it splits back the same.
    EXPECT_EQ(split_search_path(windows, join_search_path(windows, entries).value()), entries);
    EXPECT_EQ(split_search_path(linux, join_search_path(linux, posix).value()), posix);
}

// The comparison is purely textual. Repeated separators, a trailing one and "." after the first
// component do not count, but ".." is not resolved, because through a link "/a/../b" may be a
// different place from "/b".
TEST(IsSamePath, ComparesComponentsByEachSystemsRules) {
    using enum HostSystem;
    struct Case {
        HostSystem system;
        std::string_view a;
        std::string_view b;
        bool same;
    };
    // On Windows the drive letter ignores case while other names, the server name included, do
    // not. After the "\\?\" prefix a forward slash is an ordinary character, so "a/b" and "a\b"
    // differ there.
    const Case cases[] = {
        {windows, "C:\\Users\\ann\\Zephlin", "C:\\Users\\ann\\Zephlin", true},
        {windows, "C:\\Users\\ann\\Zephlin", "c:\\Users\\ann\\Zephlin\\", true},
        {windows, "C:\\Users\\ann\\Zephlin", "C:/Users//ann/./Zephlin", true},
        {windows, "C:\\Users\\ann\\Zephlin", "C:\\Users\\ann\\zephlin", false},
        {windows, "C:\\Users\\ann\\Zephlin", "D:\\Users\\ann\\Zephlin", false},
        {windows, "C:\\a\\..\\b", "C:\\b", false},
        {windows, "C:\\a", "C:a", false},
        {windows, "\\\\srv\\share\\x", "//srv/share/x/", true},
        {windows, "\\\\srv\\share\\x", "\\\\SRV\\share\\x", false},
        {windows, "\\\\?\\C:\\Zephlin", "\\\\?\\c:\\Zephlin\\", true},
        {windows, "\\\\?\\C:\\a/b", "\\\\?\\C:\\a\\b", false},
        {windows, ".\\a", "a", false},
        {windows, "a\\.", "a", true},
        {linux, "/home/ann/Zephlin", "/home/ann/Zephlin/", true},
        {linux, "/home//ann/./Zephlin", "/home/ann/Zephlin", true},
        {linux, "/home/ann/Zephlin", "/home/ann/zephlin", false},
        {linux, "/home/ann\\Zephlin", "/home/ann/Zephlin", false},
        {linux, "/a/../b", "/b", false},
        {linux, "/a", "a", false},
        {linux, "./a", "a", false},
        {linux, "", ".", false},
        {macos, "/Users/ann/", "/Users/ann", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_same_path(c.system, c.a, c.b), c.same) << host_system_name(c.system) << ": " << c.a << " vs " << c.b;
        // Swapping the arguments catches a rule applied to one side only.
        EXPECT_EQ(is_same_path(c.system, c.b, c.a), c.same) << "swapped: " << c.b << " vs " << c.a;
    }
    // This overload takes no system. Doubled and trailing slashes are ignored under each rule set,
    // so the check holds on any host.
    EXPECT_TRUE(is_same_path(stdfs::path("/x/y/"), stdfs::path("/x//y")));
}

// Asks the file system instead of comparing text, so a path through ".." or a link can equal the
// plain one.
TEST(IsSameFile, ComparesIdentityOfExistingFiles) {
    TempDir dir;
    stdfs::create_directory(dir / "real");
    stdfs::create_directory(dir / "other");
    EXPECT_TRUE(is_same_file(dir / "real", dir / "other" / ".." / "real"));
    EXPECT_FALSE(is_same_file(dir / "real", dir / "other"));
    EXPECT_FALSE(is_same_file(dir / "real", dir / "missing"));
    // A missing file equals nothing, not even itself, so false does not prove that two paths are
    // spelled differently.
    EXPECT_FALSE(is_same_file(dir / "missing", dir / "missing"));
    std::error_code link_error;
    // Comes last because the skip ends the test; by then the checks that need no link have run.
    stdfs::create_directory_symlink(dir / "real", dir / "link", link_error);
    // Windows makes links for privileged accounts only, and Wine not at all.
    if (link_error) GTEST_SKIP() << "CreateSymbolicLinkW failed: " << link_error.message();
    EXPECT_TRUE(is_same_file(dir / "real", dir / "link"));
}

TEST(TrimFolderText, RemovesWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // White space is judged by whole UTF-8 characters, not by bytes. In "/x\xFF " the last space
    // goes, then the invalid byte ends the trimming and is kept.
    const Case cases[] = {
        {"  C:\\Zephlin \t\r\n", "C:\\Zephlin"},
        {"/home/ann/My Folder", "/home/ann/My Folder"},
        {"\xC2\xA0/x\xE3\x80\x80", "/x"},  // no-break space, ideographic space
        {"\xE2\x80\x83", ""},              // em space alone
        {"", ""},
        {" \xC3\xA9 ", "\xC3\xA9"},        // a non-space letter of two bytes stays
        {"/x\xFF ", "/x\xFF"},             // invalid bytes stop the trimming, never crash
    };
    for (const auto& c : cases) EXPECT_EQ(trim_folder_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zephlin::fs
