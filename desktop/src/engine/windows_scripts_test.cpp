/*
 * Pins the exact results of the two text transforms for PowerShell, the encoded command and the
 * doubled quotes, on fixed inputs.
 */
#include "engine/windows_scripts.h"

#include <gtest/gtest.h>

namespace zephlin::engine {
namespace {

TEST(WindowsScriptEncoding, IsUtf16LittleEndianInPaddedBase64) {
    EXPECT_EQ(encode_powershell_command("Get-Date"), "RwBlAHQALQBEAGEAdABlAA==");
    // Six UTF-16 bytes (E9 00, 3D D8, 00 DE) make eight base64 characters, so no padding here.
    EXPECT_EQ(encode_powershell_command("\xC3\xA9\xF0\x9F\x98\x80"), "6QA92ADe");  // é and an emoji (a surrogate pair)
    EXPECT_EQ(encode_powershell_command(""), "");
}

TEST(WindowsScriptEncoding, QuotesThatEndASingleQuotedStringAreDoubled) {
    EXPECT_EQ(single_quoted_text(R"(C:\Users\O'Brien\AppData)"), R"(C:\Users\O''Brien\AppData)");
    // Each typographic quote is doubled as itself, not replaced by a plain one.
    EXPECT_EQ(single_quoted_text("\xE2\x80\x98x\xE2\x80\x99 \xE2\x80\x9Ay\xE2\x80\x9B"),
              "\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99 \xE2\x80\x9A\xE2\x80\x9Ay\xE2\x80\x9B\xE2\x80\x9B");
    EXPECT_EQ(single_quoted_text("\"double\" and `back`"), "\"double\" and `back`");
}

}  // namespace
}  // namespace zephlin::engine
