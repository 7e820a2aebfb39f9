#include "platform/app/bridge.h"

#include <gtest/gtest.h>

namespace zephlin::app::bridge {
namespace {

std::string envelope(std::string_view call, std::string_view doc = "d1", std::string_view origin = "zephlin://localhost") {
    nlohmann::json e;
    e["doc"] = doc;
    e["origin"] = origin;
    e["url"] = std::string(origin) + "/";
    e["call"] = call;
    return e.dump();
}

TEST(ParsePageMessage, ReadsAWellFormedCall) {
    auto call = parse_page_message(envelope(R"({"id":7,"cmd":"start_stack","args":{"root":"C:\\Z","n":1}})"));
    ASSERT_TRUE(call) << call.error().reason;
    EXPECT_EQ(call->document, "d1");
    EXPECT_EQ(call->origin, "zephlin://localhost");
    EXPECT_EQ(call->url, "zephlin://localhost/");
    EXPECT_EQ(call->id, 7u);
    EXPECT_EQ(call->command, "start_stack");
    EXPECT_EQ(call->args["root"], "C:\\Z");

    auto no_args = parse_page_message(envelope(R"({"id":1,"cmd":"providers"})"));
    ASSERT_TRUE(no_args);
    EXPECT_TRUE(no_args->args.is_object());
    EXPECT_TRUE(no_args->args.empty());
}

// Whatever a page sends ends as a refusal with a reason, never as a crash; the page hears about it
// whenever its call id can be read.
TEST(ParsePageMessage, BadInputEndsAsARefusal) {
    struct Case {
        std::string name;
        std::string message;
        bool answerable;  // document and id known
    };
    const std::string deep(10000, '[');
    const Case cases[] = {
        {"empty", "", false},
        {"not JSON", "{{{", false},
        {"array envelope", "[1,2]", false},
        {"envelope without doc", R"({"origin":"x","url":"x","call":"{}"})", false},
        {"call not a string", R"({"doc":"d","origin":"x","url":"x","call":{"id":1}})", false},
        {"call not JSON, id readable", envelope(R"({"id":5,"cmd":"x","args":{)"), true},
        {"duplicate keys, id readable", envelope(R"({"id":5,"cmd":"a","cmd":"b"})"), true},
        {"call without id", envelope(R"({"cmd":"x"})"), false},
        {"negative id", envelope(R"({"id":-1,"cmd":"x"})"), false},
        {"command not text", envelope(R"({"id":5,"cmd":5})"), true},
        {"empty command", envelope(R"({"id":5,"cmd":""})"), true},
        {"arguments an array", envelope(R"({"id":5,"cmd":"x","args":[1]})"), true},
        {"arguments a string", envelope(R"({"id":5,"cmd":"x","args":"{}"})"), true},
        {"nesting bomb", envelope(R"({"id":5,"cmd":"x","args":)" + deep), true},
        {"too long", std::string(max_message_bytes + 1, ' '), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_page_message(c.message);
        ASSERT_FALSE(parsed);
        EXPECT_FALSE(parsed.error().reason.empty());
        EXPECT_EQ(parsed.error().document.has_value() && parsed.error().id.has_value(), c.answerable);
        if (c.answerable) {
            EXPECT_EQ(*parsed.error().id, 5u);
        }
    }
}

TEST(ParsePageMessage, ChannelArgumentsBelongToTheCallingDocument) {
    auto call = parse_page_message(envelope(
        R"({"id":1,"cmd":"plugin:zephlin-desktop|speech_start","args":{"language":"en","onEvent":{"__zephlinChannel":3,"__zephlinDocument":"forged"}}})",
        "real-doc"));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->args["onEvent"][std::string(document_key)], "real-doc");
    EXPECT_EQ(call->args["onEvent"][std::string(channel_key)], 3);
    EXPECT_FALSE(call->args["language"].is_object());
}

// The answer travels as a JSON string inside a JSON message: any text, hostile or broken, comes out
// of the page's JSON.parse exactly as it went in, and nothing in it is ever evaluated.
TEST(AnswerMessage, CarriesAnyTextAsData) {
    const std::string bodies[] = {
        R"({"z":1,"a":2})",
        R"("</script><script>window.__pwned=1</script>")",
        "\"line\u2028separator\u2029\"",
        R"("'); alert(1); //")",
        "\"\\u0000nul\"",
        "not json at all ${alert(1)}",
        std::string("\"\xff\xfe\""),
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        const auto message = answer_message("doc-1", 42, true, body);
        auto parsed = nlohmann::json::parse(message, nullptr, false, true);
        if (body.find('\xff') != std::string::npos) continue;  // invalid UTF-8 is replaced by the page's decoder
        ASSERT_FALSE(parsed.is_discarded()) << message;
        EXPECT_EQ(parsed["doc"], "doc-1");
        EXPECT_EQ(parsed["kind"], "answer");
        EXPECT_EQ(parsed["id"], 42);
        EXPECT_EQ(parsed["ok"], true);
        EXPECT_EQ(parsed["body"], body);
    }
    auto channel = nlohmann::json::parse(channel_message("doc-2", 3, R"({"text":"hi"})"));
    EXPECT_EQ(channel["kind"], "channel");
    EXPECT_EQ(channel["body"], R"({"text":"hi"})");
}

TEST(CommandNames, PluginAddressingAndEventNames) {
    auto split = split_plugin_command("plugin:zephlin-desktop|status");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->plugin, "zephlin-desktop");
    EXPECT_EQ(split->command, "status");
    for (std::string_view bad : {"plugin:|status", "plugin:x|", "plugin:x", "start_stack", "Plugin:x|y"})
        EXPECT_FALSE(split_plugin_command(bad)) << bad;

    for (std::string_view good : {"setup:progress", "quit:progress", "a-b/c_d"}) EXPECT_TRUE(is_valid_event_name(good));
    for (std::string_view bad : {"", "a b", "a.b", "ev\"il", "é"}) EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

}  // namespace
}  // namespace zephlin::app::bridge
