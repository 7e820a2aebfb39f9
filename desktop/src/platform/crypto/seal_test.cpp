/*
 * Exercises sealing in memory with fixed keys, and the key file in temporary folders. The sealing
 * tests check round trips, fresh nonces and the exact error for altered input. The key file tests
 * go through creation, reuse, racing threads and damaged files, comparing modes, contents and
 * messages on the real file system.
 */
#include "platform/crypto/seal.h"

#include "platform/crypto/crypto.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

namespace zephlin::crypto {
namespace {

using zephlin::testing::TempDir;

// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file type
// and keeps the permission and special bits.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

SealKey fixed_key(std::uint8_t fill) {
    SealKey key;
    key.bytes.fill(fill);
    return key;
}

TEST(Seal, RoundTripsAnyTextAndNeverShowsIt) {
    const auto key = fixed_key(7);
    // The last text needs its explicit length of 3, since it starts with a zero byte that would
    // otherwise end it.
    for (const std::string& plain : {std::string(), std::string("sk-live-0123456789abcdef"),
                                    std::string("p\xC3\xA4ss w\xC3\xB6rd\n\t "), std::string(4096, 'x'),
                                    std::string("\0\x01\xff", 3)}) {
        auto sealed = seal(key, plain);
        ASSERT_TRUE(sealed) << sealed.error();
        // The length depends only on the plain size: 24 bytes give 12 + 24 + 16 = 52, hence 72
        // characters.
        EXPECT_EQ(sealed->size(), base64_encode(std::string(seal_nonce_size + plain.size() + seal_tag_size, ' ')).size());
        // Very short texts have encodings of four characters or fewer, which could turn up in
        // random output by chance.
        if (plain.size() >= 4) {
            EXPECT_EQ(sealed->find(base64_encode(plain)), std::string::npos);
        }
        auto bytes = base64_decode(*sealed);
        ASSERT_TRUE(bytes);
        // An empty pattern is found at the very start, so the search would fail the test for the
        // empty text.
        if (!plain.empty()) {
            EXPECT_EQ(std::search(bytes->begin(), bytes->end(), plain.begin(), plain.end()), bytes->end());
        }
        auto opened = unseal(key, *sealed);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, plain);
    }
}

TEST(Seal, SameTextSealsDifferentlyEachTime) {
    const auto key = fixed_key(1);
    auto a = seal(key, "secret");
    auto b = seal(key, "secret");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

TEST(Seal, RefusesChangedOrForeignText) {
    const auto key = fixed_key(3);
    auto sealed = seal(key, "a secret value");
    ASSERT_TRUE(sealed);
    auto bytes = *base64_decode(*sealed);

    // Every byte matters: nonce, ciphertext and tag alike.
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        auto changed = bytes;
        changed[at] ^= 0x01;
        auto opened = unseal(key, base64_encode(changed));
        ASSERT_FALSE(opened) << "byte " << at;
        EXPECT_EQ(opened.error(), "sealed text does not match its key");
    }
    EXPECT_EQ(unseal(fixed_key(4), *sealed).error(), "sealed text does not match its key");

    struct Case {
        std::string text;
        std::string error;
    };
    // The empty text is valid base64 for zero bytes, so it fails on length. The second case
    // decodes to 27 bytes, one below the minimum. Adding or dropping one character breaks the
    // multiple of four.
    for (const auto& c : std::vector<Case>{
             {"", "sealed text is too short"},
             {base64_encode(std::string(seal_nonce_size + seal_tag_size - 1, 'a')), "sealed text is too short"},
             {" " + *sealed, "sealed text is not base64"},
             {sealed->substr(0, sealed->size() - 1), "sealed text is not base64"},
             {"not base64 at all!", "sealed text is not base64"},
         }) {
        auto opened = unseal(key, c.text);
        ASSERT_FALSE(opened) << c.text;
        EXPECT_EQ(opened.error(), c.error) << c.text;
    }
}

TEST(SealKeyFile, IsCreatedOnceUserOnlyAndThenKept) {
    TempDir dir;
    const auto file = dir / "data" / "key" / "seal.key";

    // Without `create`, even the two missing parent folders are no error of their own: the answer
    // is a missing key.
    auto missing = load_seal_key(file, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), file.string() + ": no sealing key");
    EXPECT_FALSE(std::filesystem::exists(file));

    auto made = load_seal_key(file, true);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(std::filesystem::file_size(file), 32u);
    // Only the key is left in its folder: the temporary name is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);

    // `create` is set again on purpose: an existing key must be read, not made anew.
    auto again = load_seal_key(file, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, made->bytes);
    auto sealed = seal(*made, "value");
    EXPECT_EQ(*unseal(*again, *sealed), "value");
}

TEST(SealKeyFile, ConcurrentCreatorsAgreeOnOneKey) {
    TempDir dir;
    const auto file = dir / "key" / "seal.key";
    std::vector<std::expected<SealKey, std::string>> keys(8);
    {
        std::vector<std::jthread> threads;
        for (auto& slot : keys) threads.emplace_back([&slot, &file] { slot = load_seal_key(file, true); });
    }
    for (const auto& key : keys) {
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(key->bytes, keys.front()->bytes);
    }
}

TEST(SealKeyFile, DamagedKeyIsRefusedAndNeverReplaced) {
    TempDir dir;
    // Every case passes `create` as true, since only then could a damaged key be replaced.
    const auto short_key = dir.write("short/seal.key", std::string(31, 'k'));
    auto refused = load_seal_key(short_key, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), short_key.string() + ": sealing key has 31 bytes, expected 32");
    EXPECT_EQ(zephlin::testing::read_file(short_key), std::string(31, 'k'));

    // The target is a valid 32-byte key, so the refusal can only come from the link.
    const auto real = dir.write("real/seal.key", std::string(32, 'r'));
    const auto link = dir / "link" / "seal.key";
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(real, link);
    auto linked = load_seal_key(link, true);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), link.string() + ": sealing key is not a regular file");

    // A folder can be opened for reading, so this reaches the file type check after the open.
    const auto folder = dir / "folder" / "seal.key";
    std::filesystem::create_directories(folder);
    auto not_file = load_seal_key(folder, true);
    ASSERT_FALSE(not_file);
    EXPECT_EQ(not_file.error(), folder.string() + ": sealing key is not a regular file");
}

}  // namespace
}  // namespace zephlin::crypto
