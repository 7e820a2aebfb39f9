// The default installation root and the root text of commands (state/root.h), which the engine
// folder hangs off.

#include "state/root.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/engine_settings.h"
#include "testing/temp_home.h"

namespace zephlin::state {
namespace {

TEST(DefaultRoot, HomeThenUserProfileThenTheCurrentFolder) {
    using fs::HostSystem;
    struct Case {
        const char* name;
        HostSystem system;
        std::map<std::string, std::string> env;
        const char* root;
    };
    // An empty HOME still wins over USERPROFILE and yields the bare relative `Zephlin`. With
    // neither variable the base is `.`, and the separator follows the given system, not the one
    // running the test: `.\Zephlin` against `./Zephlin`.
    const Case cases[] = {
        {"home", HostSystem::linux, {{"HOME", "/home/u"}, {"USERPROFILE", "/x"}}, "/home/u/Zephlin"},
        {"an empty home counts as set", HostSystem::windows, {{"HOME", ""}, {"USERPROFILE", R"(C:\Users\u)"}}, "Zephlin"},
        {"user profile", HostSystem::windows, {{"USERPROFILE", R"(C:\Users\u)"}}, R"(C:\Users\u\Zephlin)"},
        {"a home that is not UTF-8 is skipped", HostSystem::windows, {{"HOME", "\xff"}, {"USERPROFILE", R"(C:\U)"}},
         R"(C:\U\Zephlin)"},
        {"neither", HostSystem::windows, {}, R"(.\Zephlin)"},
        {"neither elsewhere", HostSystem::linux, {}, "./Zephlin"},
    };
    for (const auto& c : cases) {
        // Nullopt means unset, which the rules treat differently from a variable set to the empty
        // string, so the two must stay apart here.
        const fs::EnvLookup env = [&c](std::string_view name) -> std::optional<std::string> {
            auto found = c.env.find(std::string(name));
            if (found == c.env.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(default_root_folder_text(c.system, env), c.root) << c.name;
    }
    // The form without arguments reads the real environment, so HOME is replaced until the end of
    // the test; both checks below depend on it.
    zephlin::testing::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(default_root_folder(), std::filesystem::path("/home/someone/Zephlin"));
    EXPECT_EQ(engine::engine_bin_dir(engine::engine_dir(default_root_folder())),
              std::filesystem::path("/home/someone/Zephlin/zephlin-engine/bin"));
}

TEST(RootPath, TrimsWhiteSpaceAroundTheTextOnly) {
    EXPECT_EQ(root_path(" \t/home/u/My Zephlin\r\n"), std::filesystem::path("/home/u/My Zephlin"));
    // The no-break and ideographic spaces go too, so trimming is not limited to ASCII; the space
    // inside `My Zephlin` above stays.
    EXPECT_EQ(root_path("\u00a0C:\\Zephlin \u3000"), std::filesystem::path("C:\\Zephlin"));
    EXPECT_EQ(root_path("   "), std::filesystem::path());
}

}  // namespace
}  // namespace zephlin::state
