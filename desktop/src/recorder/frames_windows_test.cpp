// Native-messaging frames through real Windows pipes: the test child reads each frame from its
// standard input with the frame reader and answers it with the frame writer, as the host does.
#ifdef _WIN32

#include "recorder/frames.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/process/process.h"
#include "testing/windows_test_child.h"

namespace zephlin::recorder {
namespace {

std::string frame(std::string_view body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string out(sizeof length, '\0');
    std::memcpy(out.data(), &length, sizeof length);
    out.append(body);
    return out;
}

std::string body_of(std::size_t size) {
    // Line feeds, carriage returns and the old end-of-file mark all through the body.
    const std::string pattern = "{\"a\":\"\n\r\x1a\r\n\"}";
    std::string out;
    while (out.size() < size) out += pattern;
    out.resize(size);
    return out;
}

TEST(WindowsFrames, BytesThatTextModeWouldChangePassUnchangedBothWays) {
    std::string input;
    // Lengths whose prefixes hold 0x0A, 0x0D and 0x1A, alone and together (0x0D0A = 3338).
    for (std::size_t size : {0x0Au, 0x0Du, 0x1Au, 0x0D0Au, 0x1A0Au, 0x0A0D1Au, 1u}) input += frame(body_of(size));
    const auto child = zephlin::testing::windows_test_child().u8string();
    process::Command command{.argv = {std::string(child.begin(), child.end()), "frames"}, .stdin_bytes = input};
    auto output = process::run(command);
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->status.success()) << output->err;
    ASSERT_EQ(output->out.size(), input.size());
    EXPECT_TRUE(output->out == input) << "the answered frames differ from the ones sent";
    EXPECT_EQ(output->err, "");
}

}  // namespace
}  // namespace zephlin::recorder

#endif  // _WIN32
