/*
 * Builds a folder, a file and two links in a temporary directory and checks what inspect_entry
 * reports for each path, with the link-free cases first so they still run where links cannot be
 * made.
 */
#include "platform/fs/entry_kind.h"

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace zephlin::fs {
namespace {

using zephlin::testing::TempDir;

TEST(EntryKinds, WhatSitsAtAPathWithoutFollowingLinks) {
    TempDir dir;
    std::filesystem::create_directories(dir / "folder");
    dir.write("file", "x");
    std::error_code link_error;
    std::filesystem::create_directory_symlink(dir / "folder", dir / "folder-link", link_error);
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling-link", link_error);

    struct Case {
        const char* name;
        EntryKind expected;
    };
    // A path below a regular file must count as missing, not as a failure, just like one below an
    // absent folder.
    const Case cases[] = {
        {"folder", EntryKind::directory},
        {"file", EntryKind::other},
        {"missing", EntryKind::missing},
        {"file/below-a-file", EntryKind::missing},
        {"missing/below", EntryKind::missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kind = inspect_entry(dir / c.name);
        ASSERT_TRUE(kind) << kind.error();
        EXPECT_EQ(*kind, c.expected);
    }
    // Links are links whatever they point at. Windows makes links for privileged accounts only, and
    // Wine not at all.
    if (link_error) GTEST_SKIP() << "CreateSymbolicLinkW failed: " << link_error.message();
    // Following these would give directory for the first and missing for the second, since
    // "nowhere" is never created.
    for (const char* name : {"folder-link", "dangling-link"}) {
        SCOPED_TRACE(name);
        auto kind = inspect_entry(dir / name);
        ASSERT_TRUE(kind) << kind.error();
        EXPECT_EQ(*kind, EntryKind::link);
    }
}

}  // namespace
}  // namespace zephlin::fs
