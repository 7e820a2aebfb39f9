/*
 * Checks on real files in a temporary folder that a second taker in the same process is refused
 * until the holder releases, that a move carries the lock along, and that a folder at the path is
 * reported as such.
 */
#include "platform/fs/lock_file.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/temp_home.h"

namespace zephlin::fs {
namespace {

using namespace std::chrono_literals;
using zephlin::testing::TempDir;

// With `0ms` the deadline has passed by the time it is checked, so `lock_file` tries once.
std::chrono::steady_clock::time_point in(std::chrono::milliseconds wait) { return std::chrono::steady_clock::now() + wait; }

TEST(LockFile, OneHolderAtATimeUntilReleased) {
    TempDir dir;
    const auto path = dir / "owner.lock";
    auto first = lock_file(path, in(0ms));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->held());
    EXPECT_TRUE(std::filesystem::is_regular_file(path));

    const auto asked = std::chrono::steady_clock::now();
    auto second = lock_file(path, in(200ms));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, LockFailure::system);
    EXPECT_FALSE(second.error().message.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);

    // A waiter gets the lock once the holder lets go.
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        first->release();
    });
    // Ten seconds is only an upper bound; the holder lets go after about 100 ms.
    auto waited = lock_file(path, in(10s));
    // Joined before the assertion, because a failed `ASSERT_TRUE` returns and destroying a
    // joinable thread ends the process.
    release.join();
    ASSERT_TRUE(waited) << waited.error().message;
    EXPECT_FALSE(first->held());

    LockedFile moved = std::move(*waited);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(waited->held());
}

TEST(LockFile, AFolderWhereTheFileShouldBeIsNoLock) {
    TempDir dir;
    std::filesystem::create_directories(dir / "owner.lock");
    auto lock = lock_file(dir / "owner.lock", in(0ms));
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, LockFailure::not_a_file);
}

}  // namespace
}  // namespace zephlin::fs
