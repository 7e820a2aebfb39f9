/*
 * Pins down the built-in data and the rules for parsing it. The shared value is checked for its
 * exact contents and for being one object across threads; the refusals and store identifier rules
 * are tried on small JSON texts passed straight to the parser, because a defect in the shared
 * value would abort the process instead of returning an error.
 */
#include "recorder/recorder_extension.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace zephlin::recorder {
namespace {

TEST(RecorderExtension, BuiltInData) {
    const auto text = built_in_recorder_extension_text();
    // Catches a change in spacing or line ends that would still parse to the same values.
    EXPECT_EQ(text.size(), 160u);
    EXPECT_TRUE(text.starts_with("{\n  \"nativeHost\": ") && text.ends_with("}\n"));

    const auto& extension = recorder_extension();
    EXPECT_EQ(extension.native_host, "ai.quorvantis.zephlin.recorder");
    EXPECT_EQ(extension.extension_id, "hbkdpmagfleocnijhkbpamdgoflecnij");
    // The empty store ids are not identifiers: the extension is not in either store.
    EXPECT_FALSE(extension.chrome_store_id);
    EXPECT_FALSE(extension.edge_store_id);
    // With both store identifiers absent, only the extension's own origin remains.
    EXPECT_EQ(allowed_origins(), std::vector<std::string>{"chrome-extension://hbkdpmagfleocnijhkbpamdgoflecnij/"});
}

TEST(RecorderExtension, SharedByConcurrentFirstUse) {
    // The tasks return addresses rather than copies, so equal pointers prove that all callers got
    // the same object. The async policy runs each task as if on its own thread instead of
    // deferring it until get.
    std::vector<std::future<const RecorderExtension*>> askers;
    for (int i = 0; i < 8; ++i)
        askers.push_back(std::async(std::launch::async, [] { return &recorder_extension(); }));
    for (auto& asker : askers) EXPECT_EQ(asker.get(), &recorder_extension());
}

TEST(RecorderExtension, DefectiveDataIsRefused) {
    struct Case {
        const char* text;
        const char* refusal;
    };
    // A number or null counts as missing, just like an absent key. The host name is looked up
    // first, so [] is refused for nativeHost although it lacks both members.
    const Case cases[] = {
        {"{", "shared/recorder-extension.json is not JSON"},
        {"[]", "shared/recorder-extension.json has no nativeHost"},
        {R"({"extensionId":"x"})", "shared/recorder-extension.json has no nativeHost"},
        {R"({"nativeHost":1,"extensionId":"x"})", "shared/recorder-extension.json has no nativeHost"},
        {R"({"nativeHost":"h"})", "shared/recorder-extension.json has no extensionId"},
        {R"({"nativeHost":"h","extensionId":null})", "shared/recorder-extension.json has no extensionId"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_recorder_extension(c.text).error(), c.refusal) << c.text;
}

TEST(RecorderExtension, StoreIdsAndOrigins) {
    // The letters a and p are the two ends of the permitted range, so both bounds are accepted
    // here.
    const std::string a(32, 'a');
    const std::string p(32, 'p');
    auto parsed = parse_recorder_extension(R"({"nativeHost":"h","extensionId":"not-checked","storeIds":{"chrome":")" + a +
                                           R"(","edge":")" + p + R"("}})");
    ASSERT_TRUE(parsed);
    // This text would fail is_extension_id, yet it is kept: only the store identifiers are held to
    // that form.
    EXPECT_EQ(parsed->extension_id, "not-checked");
    EXPECT_EQ(parsed->chrome_store_id, a);
    EXPECT_EQ(parsed->edge_store_id, p);
    EXPECT_EQ(allowed_origins(*parsed), (std::vector<std::string>{"chrome-extension://not-checked/",
                                                                  "chrome-extension://" + a + "/",
                                                                  "chrome-extension://" + p + "/"}));

    // The same identifier in several places is one origin.
    const RecorderExtension repeated{"h", a, a, a};
    // The first add stores the origin; the second and third find it and add nothing.
    EXPECT_EQ(allowed_origins(repeated), std::vector<std::string>{"chrome-extension://" + a + "/"});

    // Store ids of the wrong form or type count as absent.
    parsed = parse_recorder_extension(R"({"nativeHost":"h","extensionId":"e","storeIds":{"chrome":")" +
                                      std::string(31, 'a') + R"(","edge":5}})");
    // The parse still succeeds: 31 letters fail the length test and the number 5 fails the string
    // test, and each only empties its own field.
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->chrome_store_id);
    EXPECT_FALSE(parsed->edge_store_id);
}

TEST(RecorderExtension, IsExtensionId) {
    // The refused texts probe one bound at a time: a length one short and one over, then 32
    // characters whose last is q, just past p, a capital or a digit.
    const std::pair<std::string, bool> cases[] = {
        {std::string(32, 'a'), true},
        {"abcdefghijklmnopabcdefghijklmnop", true},
        {std::string(31, 'a'), false},
        {std::string(33, 'a'), false},
        {std::string(31, 'a') + "q", false},
        {std::string(31, 'a') + "A", false},
        {std::string(31, 'a') + "0", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_extension_id(text), expected) << text;
}

}  // namespace
}  // namespace zephlin::recorder
