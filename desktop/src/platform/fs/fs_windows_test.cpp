// The file layer's Windows branch on a real Windows file system: the replace through the temporary
// file's own handle, stale temporaries, long and non-ASCII paths, private folders read back through
// their access rules, known folders.
#ifdef _WIN32

#include "platform/fs/fs.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>

#include <vector>

#include "platform/fs/paths.h"
#include "testing/temp_home.h"
#include "testing/windows_test_child.h"

namespace zephlin::fs {
namespace {

using zephlin::testing::ScopedEnv;
using zephlin::testing::TempDir;

// A path built from plain char text would be read in the active code page on Windows. Going
// through u8string makes the bytes count as UTF-8, whatever the machine's language settings.
std::filesystem::path utf8_path(std::string_view text) { return std::filesystem::path(std::u8string(text.begin(), text.end())); }

// The names in a folder, through the system's own listing (long paths too).
std::vector<std::filesystem::path> entries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = L"\\\\?\\" + folder.lexically_normal().wstring() + L"\\*";
    HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
    // A name with angle brackets cannot exist on Windows, so this entry matches no expected list
    // and shows in the failure text that listing failed.
    if (search == INVALID_HANDLE_VALUE) return {L"<cannot list>"};
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") out.emplace_back(name);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return out;
}

// Makes each missing folder of an absolute path, past MAX_PATH too.
void make_folders(const std::filesystem::path& folder) {
    std::filesystem::path at;
    for (const auto& part : folder.lexically_normal()) {
        at /= part;
        if (at.wstring().size() <= 3) continue;
        const std::wstring name = L"\\\\?\\" + at.wstring();
        ::CreateDirectoryW(name.c_str(), nullptr);
    }
}

// Turns a failed read into its message in angle brackets, so a comparison with the expected
// content fails and shows the reason. The limit is 1 MiB, far above what these tests write.
std::string read_back(const std::filesystem::path& path) {
    auto bytes = read_file(path, 1 << 20);
    return bytes ? *bytes : "<" + bytes.error().message + ">";
}

TEST(WindowsAtomicReplace, ReplacesAnExistingFileAndLeavesNoTemporary) {
    TempDir dir;
    const auto target = dir.write("settings.json", "old");
    // Text mode would alter these bytes: it turns \n into \r\n on writing and treats 0x1a as the
    // end of the file on reading. They come back unchanged only if both ways are binary.
    ASSERT_TRUE(write_file_atomic(target, "new\r\n\x1a bytes"));
    EXPECT_EQ(read_back(target), "new\r\n\x1a bytes");
    EXPECT_EQ(entries(dir.path()), std::vector<std::filesystem::path>{"settings.json"});
}

TEST(WindowsAtomicReplace, AStaleTemporaryGoesAndALiveOneStays) {
    TempDir dir;
    const auto target = dir.write("state.json", "old");
    // A killed writer's file, and one that a writer still holds open without delete sharing.
    const auto stale = dir.write(temp_file_name(std::string(default_temp_prefix), "state.json", 1), "half");
    const auto live = dir.write(temp_file_name(std::string(default_temp_prefix), "state.json", 2), "writing");
    // Nobody holds this one either, but it belongs to another target, so a write of state.json has
    // to leave it.
    const auto other = dir.write(temp_file_name(std::string(default_temp_prefix), "other.json", 3), "other");
    // Sharing allows reading alone, so any attempt to delete the file while this handle is open
    // fails with a sharing violation. That is how a live writer's file differs from the stale one.
    HANDLE held = ::CreateFileW(live.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // Must succeed although one of the temporary files it finds cannot be removed.
    ASSERT_TRUE(write_file_atomic(target, "new"));
    ::CloseHandle(held);
    EXPECT_EQ(read_back(target), "new");
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_EQ(read_back(live), "writing");
    EXPECT_EQ(read_back(other), "other");
}

TEST(WindowsAtomicReplace, AFileThatCannotBeReplacedStaysIntactAndTheFailureIsReported) {
    struct Case {
        const char* name;
        bool read_only;
        DWORD share;  // of a handle held open on the target during the write; 0: none held
    };
    // The first handle shares reading and writing but not deletion, and replacing a file by rename
    // needs the right to delete it. The second case has no handle; the attribute alone has to
    // block the replace.
    const Case cases[] = {
        {"held open without delete sharing", false, FILE_SHARE_READ | FILE_SHARE_WRITE},
        {"read-only target", true, 0},  // last: Wine skips it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto target = dir.write("held.txt", "old");
        if (c.read_only) {
            ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
        }
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.share != 0) {
            held = ::CreateFileW(target.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
        }
        auto written = write_file_atomic(target, "new");
        // Closed before any assertion can leave the test, so the handle does not leak and the
        // folder can be removed.
        if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
        // GTEST_SKIP returns from the whole test, not just from this round, so a case placed after
        // the read-only one would not run under Wine. The attribute is cleared first, as at the
        // end of the loop, because a read-only file cannot be deleted with the folder.
        if (c.read_only && written && zephlin::testing::running_under_wine()) {
            ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
            GTEST_SKIP() << "Wine's rename replaces a read-only file, which Windows refuses";
        }
        ASSERT_FALSE(written);
        EXPECT_FALSE(written.error().empty());
        EXPECT_EQ(read_back(target), "old");
        // The failed write has to remove its own temporary file as well as spare the target.
        EXPECT_EQ(entries(dir.path()), std::vector<std::filesystem::path>{"held.txt"});
        ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

TEST(WindowsAtomicReplace, HandlesNonAsciiNamesAndPathsPastTheOldLimit) {
    TempDir dir;
    // The emoji takes four bytes in UTF-8 and two units in UTF-16, which a conversion limited to
    // single units would break.
    const auto non_ascii = dir / utf8_path("Z\xC3\xA9phlin \xE6\x97\xA5\xE6\x9C\xAC") / utf8_path("r\xC3\xA9glages \xF0\x9F\x98\x80.json");
    // Folders are added until the path has at least 300 characters, however long the temporary
    // folder's own path is.
    auto deep = dir.path();
    while (deep.wstring().size() < 300) deep /= L"a-folder-name-of-forty-characters-long-xx";
    const auto long_file = deep / utf8_path("\xC3\xA9t\xC3\xA9.json");
    // Checks the premise: at 260 characters or fewer the case would not test long paths at all.
    ASSERT_GT(long_file.wstring().size(), 260u);

    for (const auto& target : {non_ascii, long_file}) {
        SCOPED_TRACE(target.wstring().size());
        make_folders(target.parent_path());
        // The first write creates the file and the second replaces it, so both ways are covered
        // for each path.
        ASSERT_TRUE(write_file_atomic(target, "first"));
        ASSERT_TRUE(write_file_atomic(target, "second"));
        EXPECT_EQ(read_back(target), "second");
        EXPECT_EQ(entries(target.parent_path()), std::vector<std::filesystem::path>{target.filename()});
        // The sibling way builds its temporary name separately, so it is tried on the same paths,
        // again over an existing file.
        ASSERT_TRUE(write_file_via_sibling(target, "third", ".partial"));
        EXPECT_EQ(read_back(target), "third");
    }
}

// The folder's access rules as the system reports them.
struct FolderAccess {
    bool protected_from_parent = false;
    // These point into the memory of descriptor, which the destructor frees; they must not be used
    // after this object is gone.
    std::vector<ACCESS_ALLOWED_ACE*> allowed;
    // Counts entries of every type, while allowed holds just the plain allow entries. Comparing
    // both with 1 also rules out deny entries.
    std::size_t ace_count = 0;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ~FolderAccess() {
        if (descriptor != nullptr) ::LocalFree(descriptor);
    }
};

// Returns nothing because ASSERT needs a void function. A failure here leaves this function but
// not the caller, which goes on with what was filled in so far.
void read_access(const std::filesystem::path& path, FolderAccess& access) {
    PACL dacl = nullptr;
    std::wstring name = path.wstring();
    ASSERT_EQ(::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                      nullptr, &access.descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(access.descriptor, &control, &revision));
    // The flag says that the folder does not take over its parent's rules.
    access.protected_from_parent = (control & SE_DACL_PROTECTED) != 0;
    // A missing list is not an empty one: Windows grants everyone full access when there is no
    // DACL, so it must not pass for zero rules.
    ASSERT_NE(dacl, nullptr);
    access.ace_count = dacl->AceCount;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        if (static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE)
            access.allowed.push_back(static_cast<ACCESS_ALLOWED_ACE*>(ace));
    }
}

// Gives the raw TOKEN_USER buffer. The SID it points to lies in the same buffer, so the caller has
// to keep the vector as long as it uses the SID.
std::vector<unsigned char> current_user() {
    HANDLE token = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    // The first query passes no buffer and is expected to fail; it just fills in the size needed
    // for the second.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    EXPECT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
    ::CloseHandle(token);
    return user;
}

TEST(WindowsPrivateFolder, OnlyTheCurrentUserMayOpenItNewOrExisting) {
    TempDir dir;
    const auto made = dir / "new" / "private";
    const auto existing = dir / "existing";
    std::filesystem::create_directories(existing);
    auto user = current_user();
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

    // made is missing together with its parent, while existing was created the ordinary way with
    // inherited rules, so creating and tightening are both covered.
    for (const auto& folder : {made, existing}) {
        SCOPED_TRACE(folder.filename().string());
        ASSERT_TRUE(create_private_dir(folder));
        FolderAccess access;
        read_access(folder, access);
        // The skip needs both signs, unprotected rules and Wine; on Windows itself unprotected
        // rules go on to fail the check below.
        if (!access.protected_from_parent && zephlin::testing::running_under_wine()) {
            GTEST_SKIP() << "Wine keeps no access rules of a folder (SetNamedSecurityInfoW and CreateDirectoryW's "
                            "security descriptor succeed, GetNamedSecurityInfoW reads rules made from the Unix mode)";
        }
        EXPECT_TRUE(access.protected_from_parent) << "rules of the parent still apply";
        ASSERT_EQ(access.ace_count, 1u);
        ASSERT_EQ(access.allowed.size(), 1u);
        const auto* rule = access.allowed[0];
        // SidStart is the first DWORD of a SID that is stored inside the entry, so its address
        // serves as the pointer to the SID.
        EXPECT_TRUE(::EqualSid(sid, const_cast<DWORD*>(&rule->SidStart)));
        // Masking first and comparing with the full value demands every bit of FILE_ALL_ACCESS; a
        // nonzero test would pass with a single right.
        EXPECT_EQ(rule->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
        // One flag hands the rule down to files, the other to subfolders; both are needed for
        // everything made inside to get it.
        EXPECT_EQ(rule->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    }

    // What is made inside takes the one rule and nothing else.
    ASSERT_TRUE(write_file_atomic(made / "secret", "s"));
    // The protected flag is not checked for the file, because its single rule is meant to come
    // from the folder above.
    FolderAccess inside;
    read_access(made / "secret", inside);
    ASSERT_EQ(inside.allowed.size(), 1u);
    EXPECT_EQ(inside.ace_count, 1u);
    EXPECT_TRUE(::EqualSid(sid, const_cast<DWORD*>(&inside.allowed[0]->SidStart)));

    // A file where the folder should be is refused.
    const auto file = dir.write("a-file", "x");
    EXPECT_FALSE(create_private_dir(file));
}

TEST(WindowsKnownFolders, FromTheWideEnvironmentSetOrUnset) {
    const std::string profile = "C:\\Users\\Z\xC3\xA9phlin \xE6\x97\xA5";
    // HOME is taken away so that the home folder asked for below has to come from USERPROFILE.
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv user_profile("USERPROFILE", profile);
    {
        // These values lie on D: while the profile is on C:, so an answer built from the profile
        // by mistake would not match.
        ScopedEnv appdata("APPDATA", "D:\\Roaming \xC3\xA9");
        ScopedEnv local("LOCALAPPDATA", "D:\\Local \xF0\x9F\x98\x80");
        EXPECT_EQ(roaming_app_data_folder(HostSystem::windows), utf8_path("D:\\Roaming \xC3\xA9"));
        EXPECT_EQ(local_app_data_folder(HostSystem::windows), utf8_path("D:\\Local \xF0\x9F\x98\x80"));
        EXPECT_EQ(read_process_env("LOCALAPPDATA"), "D:\\Local \xF0\x9F\x98\x80");
    }
    {
        // With the variables unset, both folders are derived from the profile: its path plus
        // \AppData\Roaming or \AppData\Local, with the non-ASCII characters intact.
        ScopedEnv appdata("APPDATA", std::nullopt);
        ScopedEnv local("LOCALAPPDATA", std::nullopt);
        EXPECT_EQ(roaming_app_data_folder(HostSystem::windows), utf8_path(profile + "\\AppData\\Roaming"));
        EXPECT_EQ(local_app_data_folder(HostSystem::windows), utf8_path(profile + "\\AppData\\Local"));
        EXPECT_EQ(home_folder(HostSystem::windows), utf8_path(profile));
    }
}

TEST(WindowsProgramPath, IsThisExecutable) {
    auto path = running_program_path();
    ASSERT_TRUE(path) << path.error();
    // The test cannot know its own full path, so it settles for the extension and for a regular
    // file being there.
    EXPECT_EQ(path->extension(), ".exe");
    EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

}  // namespace
}  // namespace zephlin::fs

#endif  // _WIN32
