/*
 * Tests the C++ half of the bridge as plain text in and out, without a browser: page messages are
 * parsed, replies are built and read back as JSON, and names are checked. Most parser cases pass
 * through envelope, which plays the part of the isolated script. The page scripts themselves are
 * not run here.
 */
#include "platform/app/bridge.h"

#include <gtest/gtest.h>

namespace zephlin::app::bridge {
namespace {

// Dumping the call as a string escapes its quote marks, as the real envelope does. nlohmann::json
// sorts its keys, so "call" comes before "doc" here, while the isolated script writes "doc" first;
// reading broken envelopes must not depend on that order.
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

    // Without "args" the command must still see an empty object, not null.
    auto no_args = parse_page_message(envelope(R"({"id":1,"cmd":"providers"})"));
    ASSERT_TRUE(no_args);
    EXPECT_TRUE(no_args->args.is_object());
    EXPECT_TRUE(no_args->args.empty());
}

// Whatever a page sends ends as a refusal with a reason, never as a crash; the page hears about it
// whenever its document and call id can be read, even from a message that is too long or whose
// envelope does not parse.
TEST(ParsePageMessage, BadInputEndsAsARefusal) {
    struct Case {
        std::string name;
        std::string message;
        std::optional<nlohmann::json> id;  // the id answered under; none: dropped
        std::string reason;                // empty: any
    };
    // Ten thousand open brackets, never closed: the parser must refuse them without exhausting the
    // stack, and the id in front must still be found.
    const std::string deep(10000, '[');
    // Ends inside the url once its last two characters are cut, so document and call are still
    // whole. Cut before the id instead, only the beginning of the call is left and the document is
    // gone as well.
    const std::string well_formed = envelope(R"({"id":5,"cmd":"x","args":{"a":1}})", "doc-1");
    // The padding alone is as long as the limit, so any envelope around it is over it, while the
    // call still begins with a readable id.
    const std::string padded_call = R"({"id":5,"cmd":"x","args":{"a":")" + std::string(max_message_bytes, 'a') + R"("}})";
    // An id of {} means none is expected. Negative, fractional and text ids come back unchanged in
    // their own type, while an object as id cannot name a promise and comes back as null.
    const Case cases[] = {
        {"empty", "", {}, "the message is not a bridge envelope"},
        {"not JSON", "{{{", {}, ""},
        {"array envelope", "[1,2]", {}, ""},
        {"envelope without doc", R"({"origin":"x","url":"x","call":"{}"})", {}, ""},
        {"call not a string", R"({"doc":"d","origin":"x","url":"x","call":{"id":1}})", {}, ""},
        {"call not JSON, id readable", envelope(R"({"id":5,"cmd":"x","args":{)"), 5u, ""},
        {"duplicate keys, id readable", envelope(R"({"id":5,"cmd":"a","cmd":"b"})"), 5u, ""},
        {"call without id", envelope(R"({"cmd":"x"})"), {}, "the call has no id"},
        {"negative id", envelope(R"({"id":-1,"cmd":"x"})"), -1, "the call id must be an unsigned integer"},
        {"fractional id", envelope(R"({"id":1.5,"cmd":"x"})"), 1.5, "the call id must be an unsigned integer"},
        {"text id", envelope(R"({"id":"a7","cmd":"x"})"), "a7", "the call id must be an unsigned integer"},
        {"object id", envelope(R"({"id":{},"cmd":"x"})"), {}, "the call id must be an unsigned integer"},
        {"command not text", envelope(R"({"id":5,"cmd":5})"), 5u, ""},
        {"empty command", envelope(R"({"id":5,"cmd":""})"), 5u, ""},
        {"arguments an array", envelope(R"({"id":5,"cmd":"x","args":[1]})"), 5u, ""},
        {"arguments a string", envelope(R"({"id":5,"cmd":"x","args":"{}"})"), 5u, ""},
        {"nesting bomb", envelope(R"({"id":5,"cmd":"x","args":)" + deep), 5u, ""},
        {"envelope cut short", well_formed.substr(0, well_formed.size() - 2), 5u, "the message is not a bridge envelope"},
        {"envelope cut before the id", well_formed.substr(0, well_formed.find("\\\"id")), {}, ""},
        {"too long", std::string(max_message_bytes + 1, ' '), {}, "the message is too long"},
        {"too long, front readable", envelope(padded_call, "doc-1"), 5u, "the message is too long"},
        {"too long, document not a token", envelope(padded_call, "doc\\\"1"), {}, "the message is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_page_message(c.message);
        // Must stop the test on failure, because error() may not be read from a successful parse.
        ASSERT_FALSE(parsed);
        const auto& bad = parsed.error();
        EXPECT_FALSE(bad.reason.empty());
        if (!c.reason.empty()) {
            EXPECT_EQ(bad.reason, c.reason);
        }
        // A refusal can be delivered only with both document and id. A call such as {"cmd":"x"}
        // has a readable document but no id, so it counts as dropped.
        EXPECT_EQ(bad.document.has_value() && !bad.id.is_null(), c.id.has_value());
        if (c.id) {
            EXPECT_EQ(bad.id, *c.id);
        }
    }
}

// The page claims another document for its channel. The envelope's token must replace that claim,
// while the channel number and the plain text argument stay as they were.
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
    // Mixes valid JSON, markup, script fragments, line separators, an escaped null, text that is
    // no JSON and invalid UTF-8. The body need not be JSON for the message around it to be.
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
        // The third argument turns exceptions off, so broken output gives a discarded value and
        // the check below can print the message instead of the test ending in a throw.
        auto parsed = nlohmann::json::parse(message, nullptr, false, true);
        // For this body the test shows only that building the message does not throw.
        if (body.find('\xff') != std::string::npos) continue;  // invalid UTF-8 is replaced by the page's decoder
        ASSERT_FALSE(parsed.is_discarded()) << message;
        EXPECT_EQ(parsed["doc"], "doc-1");
        EXPECT_EQ(parsed["kind"], "answer");
        EXPECT_EQ(parsed["id"], 42);
        EXPECT_EQ(parsed["ok"], true);
        EXPECT_EQ(parsed["body"], body);
    }
    // Parsed with exceptions on, so malformed output would fail the test here.
    auto channel = nlohmann::json::parse(channel_message("doc-2", 3, R"({"text":"hi"})"));
    EXPECT_EQ(channel["kind"], "channel");
    EXPECT_EQ(channel["body"], R"({"text":"hi"})");
}

TEST(CommandNames, PluginAddressingAndEventNames) {
    auto split = split_plugin_command("plugin:zephlin-desktop|status");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->plugin, "zephlin-desktop");
    EXPECT_EQ(split->command, "status");
    // An empty plug-in, an empty command, no bar, no prefix, and a prefix in the wrong case: each
    // alone is enough for a refusal.
    for (std::string_view bad : {"plugin:|status", "plugin:x|", "plugin:x", "start_stack", "Plugin:x|y"})
        EXPECT_FALSE(split_plugin_command(bad)) << bad;

    for (std::string_view good : {"setup:progress", "quit:progress", "a-b/c_d"}) EXPECT_TRUE(is_valid_event_name(good));
    // The last name is a letter outside ASCII, encoded as more than one byte. Names are checked
    // byte by byte, so it is refused like a space, a dot or a quote mark.
    for (std::string_view bad : {"", "a b", "a.b", "ev\"il", "é"}) EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

}  // namespace
}  // namespace zephlin::app::bridge
