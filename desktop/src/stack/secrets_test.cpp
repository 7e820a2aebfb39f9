/*
 * Checks the generated secrets' form, the keep-or-replace decision and the two ways secrets are
 * picked out of settings. The decision table runs each stored value through `stored_secret_stays`
 * and then `keep_or_generate`, so the test and the value built on it cannot drift apart. Fresh
 * secrets come from the real random generator, so the assertions look at sizes and differences,
 * not at fixed texts.
 */
#include "stack/secrets.h"

#include "platform/crypto/crypto.h"
#include "platform/text/utf8.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

namespace zephlin::stack {
namespace {

TEST(GeneratedSecret, ShapeAndFreshness) {
    const auto a = generate_secret();
    const auto b = generate_secret();
    EXPECT_EQ(a.size(), 44u);
    EXPECT_EQ(a.back(), '=');
    EXPECT_EQ(crypto::base64_decode(a).value().size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(is_usable_secret(a));
}

TEST(GeneratedSecret, KeepOrRegenerateTable) {
    const auto good = generate_secret();
    // The zero key without its `=`: as an encryption key it fails for the missing padding, but as
    // a token it stays, because tokens are compared with the padded text only and are not decoded.
    const std::string zero_unpadded(43, 'A');
    // 44 characters decoding to 33 bytes is impossible; 31 bytes is "...==" and 33 bytes needs 44+ chars.
    const auto thirty_one = crypto::base64_encode(std::string(31, '\x01'));
    const auto thirty_three = crypto::base64_encode(std::string(33, '\x01'));
    // Three 0xfb bytes give `-_v7` in the URL-safe alphabet and `+/v7` in the standard one. With
    // the `=` added, the length and padding are right and only the alphabet is wrong.
    std::string url_safe = crypto::base64url_encode(std::string(32, '\xfb')) + "=";
    // Without one of these two characters the text would also be standard base64, and its case
    // would prove nothing.
    ASSERT_NE(url_safe.find_first_of("-_"), std::string::npos);

    struct Case {
        std::string key;
        std::string stored;
        bool stays;
    };
    const Case cases[] = {
        {"KEY_ENCRYPTION_KEY", good, true},
        {"KEY_ENCRYPTION_KEY", "  " + good + "\t", true},
        {"KEY_ENCRYPTION_KEY", std::string(zero_key_text), false},
        {"KEY_ENCRYPTION_KEY", zero_unpadded, false},
        {"KEY_ENCRYPTION_KEY", thirty_one, false},
        {"KEY_ENCRYPTION_KEY", thirty_three, false},
        {"KEY_ENCRYPTION_KEY", url_safe, false},
        {"KEY_ENCRYPTION_KEY", "not base64 at all", false},
        {"KEY_ENCRYPTION_KEY", "", false},
        {"COMPUTER_TOKEN", "any token, not base64", true},
        {"COMPUTER_TOKEN", zero_unpadded, true},
        {"COMPUTER_TOKEN", std::string(zero_key_text), false},
        {"COMPUTER_TOKEN", "   ", false},
        {"COMPUTER_TOKEN", "", false},
        {"SUPERVISOR_TOKEN", " kept-with-spaces ", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stored_secret_stays(c.key, c.stored), c.stays) << c.key << " [" << c.stored << "]";
        const auto value = keep_or_generate(c.key, c.stored);
        if (c.stays) {
            // A kept value comes back trimmed, so ` kept-with-spaces ` loses its outer spaces.
            EXPECT_EQ(value, std::string(text::trim_white_space(c.stored))) << c.key;
        } else {
            EXPECT_EQ(value.size(), 44u) << c.key;
            EXPECT_NE(value, c.stored) << c.key;
        }
    }
    // Every placeholder is refused under every key.
    for (const auto placeholder : development_placeholder_secrets) {
        for (const auto key : GENERATED_SECRET_KEYS) EXPECT_FALSE(stored_secret_stays(key, placeholder)) << key;
    }
    EXPECT_EQ(development_placeholder_secrets[0].size(), 25u);
    EXPECT_EQ(development_placeholder_secrets[1].size(), 26u);
    EXPECT_EQ(development_placeholder_secrets[2].size(), 28u);
    EXPECT_EQ(keep_or_generate("COMPUTER_TOKEN", std::nullopt).size(), 44u);
}

TEST(GeneratedSecret, ReadFromTheSettingsFile) {
    zephlin::testing::TempDir root;
    // The folder has no `.env` yet, which must give an empty result rather than a Problem.
    EXPECT_TRUE(read_generated_secrets(root.path()).value().empty());
    // The empty key is dropped, and `APP_PORT` is left out because it is not one of the six
    // generated keys.
    root.write(".env", "COMPUTER_TOKEN=abc\nKEY_ENCRYPTION_KEY=\nAPP_PORT=3010\n");
    EXPECT_EQ(read_generated_secrets(root.path()).value(), (EnvValues{{"COMPUTER_TOKEN", "abc"}}));
}

TEST(SecretEntries, OnlyNonEmptyManagedNamesAndTheHostToken) {
    EXPECT_TRUE(secret_entries({{"ZEPHLIN_DESKTOP_HOST_TOKEN", ""}, {"APP_PORT", "3010"}}).empty());
    const auto entries = secret_entries({{"ZEPHLIN_DESKTOP_HOST_TOKEN", "tok"},
                                         {"OPENAI_API_KEY", "sk"},
                                         {"KEY_ENCRYPTION_KEY", "k"},
                                         {"DATABASE_URL", "postgres://x"},
                                         {"CLAUDE_CODE_OAUTH_TOKEN", ""}});
    // The host token was given first but comes last, since the entries follow key order;
    // `DATABASE_URL` is left out although it has a value.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"KEY_ENCRYPTION_KEY", "k"}, {"OPENAI_API_KEY", "sk"}, {"ZEPHLIN_DESKTOP_HOST_TOKEN", "tok"}};
    EXPECT_EQ(entries, want);
}

}  // namespace
}  // namespace zephlin::stack
