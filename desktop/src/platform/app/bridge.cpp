/*
 * Carries calls from a page to the shell and answers back, with C++ on one side and two injected
 * scripts on the other. The main-world script numbers each call and the isolated script wraps it;
 * parse_page_message then yields a PageCall to run or a BadMessage to report. Replies built by
 * answer_message and channel_message take the reverse path and end in a settled promise or a
 * channel handler. The C++ side keeps no record of calls: waiting promises, channels and the
 * document token live in the page's scripts, so every reply must carry its document and id.
 */
#include "platform/app/bridge.h"

#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

namespace zephlin::app::bridge {
namespace {

// The shim writes every call as {"id":N,...}; when the rest of the text does not parse, the id can
// still be read from its front, so the page hears why instead of waiting forever. `quote` is how a
// quote mark appears in `text`: itself, or `\"` inside the envelope's JSON string.
std::optional<std::uint64_t> leading_call_id(std::string_view text, std::string_view quote = "\"") {
    // Doubled braces stand for one literal brace, so this gives {"id": for plain text and {\"id\":
    // for text still escaped inside the envelope.
    const std::string front = fmt::format("{{{0}id{0}:", quote);
    if (!text.starts_with(front)) return std::nullopt;
    text.remove_prefix(front.size());
    std::uint64_t id = 0;
    std::size_t digits = 0;
    // Sixteen digits at most keep id far below the 64-bit limit, so the sum cannot overflow.
    while (digits < text.size() && digits < 16 && std::isdigit(static_cast<unsigned char>(text[digits]))) {
        id = id * 10 + static_cast<std::uint64_t>(text[digits] - '0');
        ++digits;
    }
    // The number must be followed by a comma or a closing brace. This refuses 1.5, a 17-digit id,
    // and digits at the very end of the text, where a cut may have removed the rest: 12 could have
    // been 123.
    if (digits == 0 || digits == text.size() || (text[digits] != ',' && text[digits] != '}')) return std::nullopt;
    return id;
}

// Where the text field `key` of an envelope starts, without parsing it: a quote right after `{` or
// `,` opens a key in any JSON text, since a quote inside a string is always escaped.
std::optional<std::size_t> field_text_start(std::string_view message, std::string_view key) {
    // Matches only the compact form without spaces, which is what JSON.stringify writes. The same
    // key inside the call text appears with escaped quotes and so does not match.
    const std::string wanted = fmt::format("\"{}\":\"", key);
    // A match without a brace or comma before it is not a key, so the search resumes one character
    // further on.
    for (auto at = message.find(wanted); at != std::string_view::npos; at = message.find(wanted, at + 1)) {
        if (at > 0 && (message[at - 1] == '{' || message[at - 1] == ',')) return at + wanted.size();
    }
    return std::nullopt;
}

// The document and call id of an envelope that is too long or does not parse, read from the text
// as the isolated script writes it.
BadMessage unreadable_envelope(std::string_view message, std::string reason) {
    // Document and id are filled in together at the end or not at all: an early return leaves both
    // empty, because a refusal can reach its caller only with both.
    BadMessage bad{{}, {}, std::move(reason)};
    const auto doc_start = field_text_start(message, "doc");
    if (!doc_start) return bad;
    const auto doc_end = message.find('"', *doc_start);
    // Refuses an unterminated, empty or overlong token; the isolated script's own has 32
    // characters.
    if (doc_end == std::string_view::npos || doc_end == *doc_start || doc_end - *doc_start > 128) return bad;
    const auto doc = message.substr(*doc_start, doc_end - *doc_start);
    // A token with an escape in it fails here: the search above stops at the first quote mark, so
    // the piece would contain a backslash.
    if (!std::ranges::all_of(doc, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }))
        return bad;
    const auto call_start = field_text_start(message, "call");
    if (!call_start) return bad;
    // The call is still a JSON string inside the envelope, so its quote marks carry a backslash.
    const auto id = leading_call_id(message.substr(*call_start), "\\\"");
    if (!id) return bad;
    bad.document = std::string(doc);
    bad.id = *id;
    return bad;
}

// Gives a pointer into the object, null for an absent key. It stays usable only while the object
// lives and the member is not removed.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string bad_call_text(std::string_view reason) { return fmt::format("invalid bridge call: {}", reason); }

// Checks run from the outside in: envelope, call text, id, command, arguments. The order decides
// how much a refusal can say: once the envelope is read it names the document, and once the id is
// read it names the call too, so the page's promise can be rejected.
std::expected<PageCall, BadMessage> parse_page_message(std::string_view message) {
    // Tested before any parsing, so an oversized text costs only a few searches. A message of
    // exactly max_message_bytes is still parsed.
    if (message.size() > max_message_bytes) return std::unexpected(unreadable_envelope(message, "the message is too long"));
    constexpr std::string_view not_an_envelope = "the message is not a bridge envelope";
    auto envelope = json::parse_strict(message);
    if (!envelope || !envelope->is_object()) return std::unexpected(unreadable_envelope(message, std::string(not_an_envelope)));
    const auto* doc = member(*envelope, "doc");
    const auto* origin = member(*envelope, "origin");
    const auto* url = member(*envelope, "url");
    const auto* call_text = member(*envelope, "call");
    if (!doc || !doc->is_string() || doc->get_ref<const std::string&>().empty() || !origin ||
        !origin->is_string() || !url || !url->is_string() || !call_text || !call_text->is_string())
        return std::unexpected(unreadable_envelope(message, std::string(not_an_envelope)));

    PageCall call;
    call.document = doc->get<std::string>();
    call.origin = origin->get<std::string>();
    call.url = url->get<std::string>();
    const auto& text = call_text->get_ref<const std::string&>();

    auto parsed = json::parse_strict(text);
    if (!parsed) {
        // The envelope was fine but the call inside was not. Its front may still give the id:
        // {"id":5,"cmd":"x","args":{ is refused under id 5. With no readable id the refusal
        // carries null.
        const auto id = leading_call_id(text);
        return std::unexpected(BadMessage{call.document, id ? nlohmann::json(*id) : nlohmann::json(), parsed.error()});
    }
    if (!parsed->is_object()) return std::unexpected(BadMessage{call.document, {}, "the call is not an object"});
    const auto* id = member(*parsed, "id");
    if (!id) return std::unexpected(BadMessage{call.document, {}, "the call has no id"});
    if (!id->is_number_unsigned()) {
        // A number or text can still name the caller's promise: it is answered under that id.
        const bool readable = id->is_number() || id->is_string();
        return std::unexpected(
            BadMessage{call.document, readable ? *id : nlohmann::json(), "the call id must be an unsigned integer"});
    }
    call.id = id->get<std::uint64_t>();
    const auto* command = member(*parsed, "cmd");
    if (!command || !command->is_string() || command->get_ref<const std::string&>().empty())
        return std::unexpected(BadMessage{call.document, call.id, "the command name must be a text"});
    call.command = command->get<std::string>();
    // Absent or null arguments leave the empty object that PageCall starts with, so commands can
    // look up keys without checking the type first.
    if (const auto* args = member(*parsed, "args"); args && !args->is_null()) {
        if (!args->is_object())
            return std::unexpected(BadMessage{call.document, call.id, "the arguments must be a JSON object"});
        // The move goes through parsed because args points to const. Nothing reads parsed after
        // this.
        call.args = std::move((*parsed)["args"]);
    }
    // A channel belongs to the document that made it; the page's own word on that is replaced.
    for (auto& [key, value] : call.args.items()) {
        // Looks only at the top level of the arguments; a channel nested deeper is left as the
        // page sent it. The assignment overwrites a document key the page supplied itself.
        if (value.is_object() && value.contains(channel_key)) value[std::string(document_key)] = call.document;
    }
    return call;
}

std::string answer_message(std::string_view document, const nlohmann::json& id, bool ok, std::string_view body_json) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    w.field("doc", document);
    w.field("kind", "answer");
    w.key("id");
    // Written as raw JSON to keep the id's own type: 42 stays a number, "a7" stays quoted, and the
    // page can match it against the id it used.
    w.raw(id.dump());
    w.field("ok", ok);
    w.field("body", body_json);
    w.end_object();
    return out;
}

// Unlike an answer it has no ok field and settles nothing: the page keeps the channel registered,
// so many messages may use the same id.
std::string channel_message(std::string_view document, std::uint64_t id, std::string_view body_json) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    w.field("doc", document);
    w.field("kind", "channel");
    w.field("id", id);
    w.field("body", body_json);
    w.end_object();
    return out;
}

// Splits at the first bar, so "plugin:a|b|c" gives plug-in "a" and command "b|c". Both parts must
// be non-empty.
std::optional<PluginCommand> split_plugin_command(std::string_view name) {
    constexpr std::string_view prefix = "plugin:";
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto bar = name.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
    return PluginCommand{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

// Tests the prefix alone, so "plugin:x" is true here while split_plugin_command returns none. The
// pair tells a malformed plug-in name from an ordinary command.
bool is_plugin_command(std::string_view name) { return name.substr(0, 7) == "plugin:"; }

bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        // The cast is needed because isalnum is undefined for negative values, which bytes above
        // 127 have where char is signed.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != ':' && c != '_') return false;
    }
    return true;
}

// In the script, invoke stores the promise's resolve and reject in pending before it dispatches
// the event, since dispatch runs listeners at once. The answer handler deletes the entry first, so
// a second answer for the same id is ignored. listen ties event name and listener id to a channel
// so that unlisten can drop the handler; a failed listen drops it too. JSON.parse and stringify
// are captured at the start, so later changes by the page do not affect them, and a second run of
// the script leaves the first object in place.
std::string_view main_world_script() {
    // Runs in every frame before the page's own scripts. It has no transport of its own: calls go
    // out as DOM events that only the top frame's isolated script picks up.
    static constexpr std::string_view source = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__ZEPHLIN_IPC__')) return;
  var parse = JSON.parse, stringify = JSON.stringify;
  var isTop = window === window.top;
  var pending = new Map();
  var channels = new Map();
  var listenerChannels = new Map();
  var nextCall = 1, nextChannel = 1;

  window.addEventListener('zephlin-ipc:answer', function (event) {
    if (typeof event.detail !== 'string') return;
    var message;
    try { message = parse(event.detail); } catch (_) { return; }
    if (!message || typeof message.body !== 'string') return;
    if (message.kind === 'answer') {
      var waiter = pending.get(message.id);
      if (!waiter) return;
      pending.delete(message.id);
      var value;
      try { value = parse(message.body); } catch (_) { waiter.reject('the answer was not JSON'); return; }
      if (message.ok === true) waiter.resolve(value); else waiter.reject(value);
    } else if (message.kind === 'channel') {
      var deliver = channels.get(message.id);
      if (!deliver) return;
      var data;
      try { data = parse(message.body); } catch (_) { return; }
      try { deliver(data); } catch (error) { setTimeout(function () { throw error; }, 0); }
    }
  });

  // The shell reads no message longer than this (UTF-8 bytes, envelope included), so a longer call
  // could never be answered: it is refused here, before it is sent.
  var maxMessageBytes = @MAX_MESSAGE_BYTES@;
  function utf8Length(text) {
    var bytes = 0;
    for (var i = 0; i < text.length; ++i) {
      var unit = text.charCodeAt(i);
      if (unit < 0x80) bytes += 1;
      else if (unit < 0x800) bytes += 2;
      else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length &&
               text.charCodeAt(i + 1) >= 0xdc00 && text.charCodeAt(i + 1) <= 0xdfff) { bytes += 4; ++i; }
      else bytes += 3;
    }
    return bytes;
  }
  function tooLong(detail) {
    // The envelope holds the call, the page's origin and address as JSON strings, and a token.
    var around = 2 * utf8Length(stringify(location.href)) + 128;
    if (detail.length * 6 + around <= maxMessageBytes) return false;
    return utf8Length(stringify(detail)) + around > maxMessageBytes;
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (!isTop) { reject('calls are taken only from the top frame'); return; }
      if (typeof cmd !== 'string' || cmd === '') { reject('the command name must be a text'); return; }
      var id = nextCall++;
      var detail;
      try { detail = stringify({ id: id, cmd: cmd, args: args === undefined ? {} : args }); }
      catch (error) { reject('the arguments are not JSON: ' + error); return; }
      if (tooLong(detail)) { reject('the message is too long'); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      window.dispatchEvent(new CustomEvent('zephlin-ipc:call', { detail: detail }));
    });
  }

  function channel(onMessage) {
    var id = nextChannel++;
    var ch = { id: id, onmessage: onMessage };
    ch.toJSON = function () { return { __zephlinChannel: id }; };
    channels.set(id, function (value) { if (typeof ch.onmessage === 'function') ch.onmessage(value); });
    return ch;
  }

  function listen(event, handler) {
    var ch = channel(handler);
    return invoke('plugin:event|listen', { event: event, handler: ch }).then(function (listener) {
      listenerChannels.set(event + '\u0000' + listener, ch.id);
      return listener;
    }, function (error) { channels.delete(ch.id); throw error; });
  }

  function unlisten(event, listener) {
    var key = event + '\u0000' + listener;
    if (listenerChannels.has(key)) { channels.delete(listenerChannels.get(key)); listenerChannels.delete(key); }
    return invoke('plugin:event|unlisten', { event: event, eventId: listener });
  }

  Object.defineProperty(window, '__ZEPHLIN_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, channel: channel }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";
    // Built once, on first use, and kept for the life of the program, so the returned view stays
    // valid. The slot becomes 16777216, which gives script and parser one limit; it must occur
    // exactly once, as only the first is replaced and replace throws if there is none. The
    // script's length test multiplies by 6 first because JSON escaping turns one UTF-16 unit into
    // at most six bytes, so the exact count runs only for very long calls.
    static const std::string script = [] {
        std::string text(source);
        constexpr std::string_view slot = "@MAX_MESSAGE_BYTES@";
        text.replace(text.find(slot), slot.size(), std::to_string(max_message_bytes));
        return text;
    }();
    return script;
}

// Each document gets a token of 16 random bytes as 32 hex digits; adding 256 before the conversion
// keeps leading zeros, so 5 becomes "105" and then "05". Calls made before the web channel is
// ready wait in a queue and are sent in order once it connects; connect tries again every 5 ms
// until the transport exists. The envelope's compact form and plain token are what
// unreadable_envelope relies on, so both must change together.
std::string isolated_world_script(std::string_view web_channel_js) {
    // Runs in the top frame only, in a world of its own: the page can neither see the transport
    // nor change what this script says about where a call comes from.
    static constexpr std::string_view script = R"JS(
(function () {
  'use strict';
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  var doc = Array.prototype.map.call(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join('');
  var bridge = null;
  var queue = [];

  function forward(text) { if (bridge) bridge.call(text); else queue.push(text); }

  window.addEventListener('zephlin-ipc:call', function (event) {
    if (typeof event.detail !== 'string') return;
    forward(JSON.stringify({ doc: doc, origin: location.origin, url: location.href, call: event.detail }));
  });

  function toPage(text) {
    var message;
    try { message = JSON.parse(text); } catch (_) { return; }
    if (!message || message.doc !== doc || typeof message.body !== 'string') return;
    var out = { kind: message.kind, id: message.id, body: message.body };
    if (message.kind === 'answer') out.ok = message.ok === true;
    window.dispatchEvent(new CustomEvent('zephlin-ipc:answer', { detail: JSON.stringify(out) }));
  }

  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) { setTimeout(connect, 5); return; }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      bridge = channel.objects.zephlinBridge;
      bridge.toPage.connect(toPage);
      queue.splice(0).forEach(function (text) { bridge.call(text); });
    });
  }
  connect();
})();
)JS";
    // The library goes first because the script may construct a QWebChannel as soon as it runs.
    // The script text begins with a line break, so a line comment at the library's end cannot
    // swallow its start.
    std::string out(web_channel_js);
    out += script;
    return out;
}

}  // namespace zephlin::app::bridge
