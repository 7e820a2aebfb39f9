#pragma once
// The page-side bridge: the scripts every page gets and the messages between page and shell.
//
// Two scripts go into every page before its own scripts run:
// - the main-world shim (`main_world_script`), in every frame: defines `window.__ZEPHLIN_IPC__`
//   with `invoke(name, args)`, `listen(event, handler)`, `unlisten(event, id)` and
//   `channel(onMessage)`. It holds no transport. It sends each call as a DOM CustomEvent
//   `zephlin-ipc:call` whose `detail` is the JSON text {"id": N, "cmd": NAME, "args": {...}} and
//   takes answers from `zephlin-ipc:answer` events. In a sub-frame it refuses at once.
// - the isolated script (`isolated_world_script`), in the main frame only and in a script world
//   the page cannot reach, together with the web channel transport. It forwards each call to the
//   shell wrapped in an envelope it writes itself, and hands the shell's messages back to the
//   main world. The page cannot forge the envelope, so `origin` and `url` are the frame's own.
//
// Page -> shell (one text per call):
//   {"doc":"<token>","origin":"<location.origin>","url":"<location.href>","call":"<detail text>"}
// `doc` is a random token of the document, made by the isolated script; it never reaches the page.
// Shell -> page:
//   {"doc":"<token>","kind":"answer","id":N,"ok":true|false,"body":"<JSON text>"}
//   {"doc":"<token>","kind":"channel","id":N,"body":"<JSON text>"}
// The body travels as a JSON string and is parsed by the page with JSON.parse: an answer is data
// and never becomes script, whatever it holds. Messages whose `doc` is not the current document's
// are dropped by the isolated script, so a late answer never reaches the next page.
//
// Channels. `channel(onMessage)` gives an object whose JSON form is {"__zephlinChannel": N}. The
// shell adds the calling document's token ("__zephlinDocument") to each such top-level argument
// before the command reads it, so `read_channel` (app.h) knows where messages go.
// `listen(event, handler)` is `invoke("plugin:event|listen", {event, handler: channel})`; the
// handler gets {"event": NAME, "id": LISTENER, "payload": VALUE}.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::app::bridge {

inline constexpr std::string_view channel_key = "__zephlinChannel";
inline constexpr std::string_view document_key = "__zephlinDocument";

// Longest page message taken; a longer one is not parsed, only its document and call id are read
// from its front so the page can be told. The shim refuses such calls before sending them.
inline constexpr std::size_t max_message_bytes = 16 * 1024 * 1024;

// What the envelope and its call say, checked.
struct PageCall {
    std::string document;
    std::string origin;
    std::string url;
    std::uint64_t id = 0;
    std::string command;
    nlohmann::json args = nlohmann::json::object();  // always an object
};

struct BadMessage {
    // The document and call id when they could be read, so the page can be told; else the message
    // is dropped. The id is the call's own: an unsigned integer, or the number or text a call that
    // broke the rules gave; null when none could be read.
    std::optional<std::string> document;
    nlohmann::json id;
    std::string reason;
};

// Parses one page message. Never throws; every malformed input is a `BadMessage`.
std::expected<PageCall, BadMessage> parse_page_message(std::string_view message);

// "invalid bridge call: REASON"
std::string bad_call_text(std::string_view reason);

// The shell's messages to the page (see above). `body_json` is passed as a JSON string.
std::string answer_message(std::string_view document, const nlohmann::json& id, bool ok, std::string_view body_json);
std::string channel_message(std::string_view document, std::uint64_t id, std::string_view body_json);

// "plugin:NAME|CMD" split; none for a setup-window command name or a malformed plug-in name.
struct PluginCommand {
    std::string plugin;
    std::string command;
};
std::optional<PluginCommand> split_plugin_command(std::string_view name);
bool is_plugin_command(std::string_view name);

// Event names: non-empty, letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

// The page scripts. `web_channel_js` is the web channel's client library, put in front of the
// isolated script by the Qt backend.
std::string_view main_world_script();
std::string isolated_world_script(std::string_view web_channel_js);

}  // namespace zephlin::app::bridge
