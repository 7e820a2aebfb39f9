/*
 * Routes messages from a page to the code that answers them, and carries events back to the pages
 * that listen. A message enters at handle_page_message, which parses it, checks its origin, renews
 * the window's listener entry and picks a built-in command, a registered plug-in or the
 * application's handler; the answer returns through the sink made by page_sink. The listen command
 * stores channels that emit_to later reads. Handlers, plug-ins and listeners share one mutex in
 * Router, so a handler must be set before the first message that needs it. The rest checks menu
 * accelerators and works out data folders.
 */
#include "platform/app/app.h"

#include "platform/app/bridge.h"
#include "platform/app/capabilities.h"
#include "platform/json/writer.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

namespace zephlin::app {
namespace {

// An unset variable gives nullopt and one set to nothing gives an empty string, so callers that
// need a real value test for both.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    // getenv returns null for an unset name, and building a std::string from null is undefined.
    if (!value) return std::nullopt;
    return std::string(value);
}

// Parses without throwing and without keeping the result. A bare value such as 1, null or "x"
// counts as JSON, not only objects and arrays.
bool is_json(std::string_view text) { return nlohmann::json::accept(text); }

// A JSON integer of 0 or more, however the value came to hold it.
std::optional<std::uint64_t> unsigned_of(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // The library stores signed and unsigned integers as different kinds, so a 5 built from a C++
    // int misses the test above and is taken here. -1 and 5.0 both end in nullopt.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// Built-in plug-ins: how pages address them and how grants name their permissions.
struct BuiltIn {
    std::string_view name;
    // Differs from the name for some entries: pages say "event" while the authority knows
    // "core:event".
    std::string_view prefix;
    std::vector<std::string> commands;
};

// The list is static and never changes, so pointers from find_built_in stay valid. Its command
// names must agree with the branches of run_built_in: handle_page_message refuses a name that is
// absent here before any branch is tried, and a name without a branch is answered as not found.
const std::vector<BuiltIn>& built_ins() {
    static const std::vector<BuiltIn> list = {
        {"event", "core:event", {"emit", "emit_to", "listen", "unlisten"}},
        {"window", "core:window", {"start_dragging", "internal_toggle_maximize"}},
        {"opener", "opener", {"open_url"}},
    };
    return list;
}

const BuiltIn* find_built_in(std::string_view name) {
    for (const auto& b : built_ins())
        if (b.name == name) return &b;
    return nullptr;
}

// Takes strings only and converts nothing, so a number under the key is refused with the type that
// was found. When args is not an object, find returns end and the key is reported as missing.
std::expected<std::string, std::string> text_arg(const nlohmann::json& args, std::string_view command,
                                                 std::string_view key) {
    auto it = args.find(key);
    if (it == args.end()) return std::unexpected(invalid_args_text(command, key, missing_key_text(command, key)));
    if (!it->is_string())
        return std::unexpected(invalid_args_text(command, key, fmt::format("expected a string, found {}", it->type_name())));
    return it->get<std::string>();
}

// A plug-in's commands are the ones its permissions name: a command no permission names can never
// be allowed.
bool names_command(const std::vector<Permission>& permissions, std::string_view command) {
    // The deny lists count too: a command that is only ever denied is still known, so the page's
    // call gets as far as the authority's decision instead of being reported as not found.
    return std::ranges::any_of(permissions, [&](const Permission& permission) {
        return std::ranges::find(permission.allow, command) != permission.allow.end() ||
               std::ranges::find(permission.deny, command) != permission.deny.end();
    });
}

}  // namespace

std::string embedded_url(std::string_view page_path) {
    while (!page_path.empty() && page_path.front() == '/') page_path.remove_prefix(1);
    // The path has lost its leading slashes by now, so exactly one is added: "index.html" and
    // "//index.html" give the same URL, and an empty path gives the origin followed by a slash.
    return fmt::format("{}/{}", embedded_origin, page_path);
}

std::string not_allowed_text(std::string_view command) {
    return fmt::format("command {} is not allowed for this page", command);
}

// ---- channels -------------------------------------------------------------------------------------

Channel::Channel(std::weak_ptr<Window> window, std::string document, std::uint64_t id)
    : window_(std::move(window)), document_(std::move(document)), id_(id) {}

// False covers four cases alike: a channel without a document, text that is not JSON, a window
// that is gone, and a post that failed.
bool Channel::send(std::string_view json_text) const {
    if (document_.empty() || !is_json(json_text)) return false;
    // The channel holds its window weakly, so a stored listener does not keep a closed window
    // alive. The locked pointer keeps it alive for the length of the post.
    auto window = window_.lock();
    if (!window) return false;
    return window->post_to_page(bridge::channel_message(document_, id_, json_text)).has_value();
}

// Accepts an object with an integer id of 0 or more and a non-empty document string. The empty
// document is refused here because send would refuse each message on such a channel.
std::expected<Channel, std::string> read_channel(const nlohmann::json& value, const WindowHandle& window) {
    if (!value.is_object()) return std::unexpected(fmt::format("expected a channel, found {}", value.type_name()));
    auto id = value.find(bridge::channel_key);
    auto doc = value.find(bridge::document_key);
    // The tests against end come before each dereference, so their order matters.
    if (id == value.end() || !unsigned_of(*id) || doc == value.end() || !doc->is_string() ||
        doc->get_ref<const std::string&>().empty())
        return std::unexpected("expected a channel");
    if (!window) return std::unexpected("the channel has no window");
    return Channel(window, doc->get<std::string>(), *unsigned_of(*id));
}

// ---- menus ----------------------------------------------------------------------------------------

MenuItem MenuItem::entry(std::string id, std::string text, bool enabled) {
    // The kind is not set here, so an ordinary entry relies on the default that MenuItem gives it.
    MenuItem item;
    item.id = std::move(id);
    item.text = std::move(text);
    item.enabled = enabled;
    return item;
}

MenuItem MenuItem::separator() {
    MenuItem item;
    item.kind = MenuItemKind::separator;
    return item;
}

MenuItem MenuItem::about_item(std::string text, AboutMetadata metadata) {
    MenuItem item;
    item.kind = MenuItemKind::about;
    item.text = std::move(text);
    item.about = std::move(metadata);
    return item;
}

// Splits at each plus sign; the last part is the key and the parts before it must be modifiers.
// "CmdOrCtrl+Shift+KeyP" gives two modifiers and the key KeyP. Names are case-sensitive, modifiers
// may come in any order, and a key alone such as "F5" is accepted.
std::expected<void, std::string> check_accelerator(std::string_view accelerator) {
    static const std::set<std::string, std::less<>> modifiers = {
        "CmdOrCtrl", "CommandOrControl", "Cmd", "Command", "Ctrl", "Control", "Alt", "Option", "Shift", "Super"};
    if (accelerator.empty()) return std::unexpected("an empty accelerator");
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto plus = accelerator.find('+', start);
        // Empty parts are kept rather than skipped, so a trailing plus is caught: "Ctrl+" gives
        // "Ctrl" and "", and the empty key is refused below.
        parts.push_back(accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // Stops one short of the end, since the last part is the key. The loop above pushes at least
    // one part, so back() below has something to return.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (!modifiers.contains(parts[i])) return std::unexpected(fmt::format("unknown modifier `{}`", parts[i]));
    const std::string_view key = parts.back();
    // Reads a number of at most two digits, so n cannot pass 99 or overflow. For "F12" it gets
    // "12": n is 1, then 1 * 10 + 2 = 12, within 1 to 24. "F25" and "F0" fall outside the range.
    auto digits_in = [](std::string_view s, int lo, int hi) {
        if (s.empty() || s.size() > 2) return false;
        int n = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + (c - '0');
        }
        return n >= lo && n <= hi;
    };
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise be negative
    // and fail the comparison. A space, 0x20, is refused as a single character and has to be
    // written "Space". A lone "F" passes here as a letter, before the function-key test.
    const bool ok = (key.size() == 1 && static_cast<unsigned char>(key[0]) > 0x20) ||
                    (key.size() == 4 && key.substr(0, 3) == "Key" && key[3] >= 'A' && key[3] <= 'Z') ||
                    (key.size() == 6 && key.substr(0, 5) == "Digit" && key[5] >= '0' && key[5] <= '9') ||
                    (key.size() >= 2 && key[0] == 'F' && digits_in(key.substr(1), 1, 24)) ||
                    key == "Enter" || key == "Escape" || key == "Space" || key == "Tab" || key == "Backspace" ||
                    key == "Delete";
    if (!ok) return std::unexpected(fmt::format("unknown key `{}`", key));
    return {};
}

// ---- the router -----------------------------------------------------------------------------------

struct App::Router {
    // Not covered by the mutex below: add_capability and handle_page_message call it without
    // holding that lock.
    Authority authority;

    std::mutex mutex;  // guards everything below
    std::map<std::string, Plugin, std::less<>> plugins;
    // The setup-window commands' handler and gate, read by every call: shared, so a call takes
    // them with one reference count instead of copying the gate's lists.
    struct InvokeRoute {
        CommandHandler handler;
        CommandGate gate;
    };
    // Starts as an empty route rather than null, so handle_page_message can dereference it even
    // when no handler was ever set.
    std::shared_ptr<const InvokeRoute> invoke_route = std::make_shared<const InvokeRoute>();
    // Receives the testing commands that run_for_testing does not answer itself.
    CommandHandler testing_handler;
    PageLoadHandler page_load;
    WindowEventHandler window_event;
    MenuEventHandler menu_event;
    SingleInstanceHandler single_instance;
    ExitSignalHandler exit_signal;

    struct Listener {
        std::string event;
        Channel channel;
    };
    // Per window label: the document whose listeners are kept, and its listeners by id.
    struct WindowListeners {
        std::string document;
        std::map<std::uint64_t, Listener> listeners;
    };
    std::map<std::string, WindowListeners, std::less<>> listeners;
    // One counter serves all windows, so a listener id is not repeated in another window or after
    // an unlisten. Ids begin at 1.
    std::uint64_t next_listener = 1;

    Router() {
        // The built-in manifests are added under their prefixes, which are the names
        // handle_page_message later asks the authority about through prefix_of.
        for (const auto& b : built_ins()) (void)authority.add_manifest(std::string(b.prefix), allow_deny_permissions(b.commands));
    }

    // Turns the name a page uses into the one the authority knows: "event" becomes "core:event". A
    // registered plug-in keeps its own name, which is also what register_plugin gave to
    // add_manifest.
    std::string prefix_of(std::string_view plugin) {
        if (const auto* b = find_built_in(plugin)) return std::string(b->prefix);
        return std::string(plugin);
    }

    // The built-in plug-ins' commands; the capability check has passed.
    void run_built_in(App& app, const WindowHandle& window, std::string_view plugin, std::string_view command,
                      const nlohmann::json& args, const std::vector<UrlScope>& scopes, AnswerChannel::Sink& sink);
    // The `*_for_testing` setup-window commands.
    void run_for_testing(App& app, const WindowHandle& window, std::string_view command, const nlohmann::json& args,
                         AnswerChannel::Sink& sink);
};

App::App(AppInfo info) : info_(std::move(info)), router_(std::make_unique<Router>()) {}

// Defined here because destroying the unique_ptr needs the complete Router type.
App::~App() = default;

std::expected<void, std::string> App::register_plugin(Plugin plugin) {
    if (plugin.name.empty()) return std::unexpected("a plug-in needs a name");
    // The colon and the bar separate the parts of a page's command, as in "plugin:event|listen",
    // so a name holding either could not be addressed clearly. A built-in name is refused because
    // handle_page_message looks among the built-ins first and would never reach the plug-in.
    if (find_built_in(plugin.name) || plugin.name.find(':') != std::string::npos ||
        plugin.name.find('|') != std::string::npos)
        return std::unexpected(fmt::format("plug-in name {} is not available", plugin.name));
    // Held from the duplicate check to the insertion, so two threads cannot both register the same
    // name.
    std::lock_guard lock(router_->mutex);
    if (router_->plugins.contains(plugin.name))
        return std::unexpected(fmt::format("plug-in {} is already registered", plugin.name));
    // Comes before the insertion: if the manifest is refused, the plug-in is not in the table and
    // pages cannot reach it.
    if (auto added = router_->authority.add_manifest(plugin.name, plugin.permissions); !added) return added;
    // The map key needs a string of its own, as the plug-in is moved into the map together with
    // its name.
    std::string name = plugin.name;
    router_->plugins.emplace(std::move(name), std::move(plugin));
    return {};
}

void App::set_invoke_handler(CommandHandler handler, CommandGate gate) {
    std::lock_guard lock(router_->mutex);
    // Handler and gate are swapped as one object, so no call sees a new handler with an old gate.
    // A call already under way keeps the route it took until it ends.
    router_->invoke_route = std::make_shared<const Router::InvokeRoute>(Router::InvokeRoute{std::move(handler), std::move(gate)});
}

// Replaces any handler set before. An empty one turns the notification off, since notify_page_load
// tests it before calling.
void App::set_page_load_handler(PageLoadHandler handler) {
    std::lock_guard lock(router_->mutex);
    router_->page_load = std::move(handler);
}

void App::set_window_event_handler(WindowEventHandler handler) {
    std::lock_guard lock(router_->mutex);
    router_->window_event = std::move(handler);
}

void App::set_menu_event_handler(MenuEventHandler handler) {
    std::lock_guard lock(router_->mutex);
    router_->menu_event = std::move(handler);
}

void App::set_single_instance_handler(SingleInstanceHandler handler) {
    std::lock_guard lock(router_->mutex);
    router_->single_instance = std::move(handler);
}

bool App::has_single_instance_handler() const {
    std::lock_guard lock(router_->mutex);
    return static_cast<bool>(router_->single_instance);
}

void App::set_exit_signal_handler(ExitSignalHandler handler) {
    std::lock_guard lock(router_->mutex);
    router_->exit_signal = std::move(handler);
}

bool App::has_exit_signal_handler() const {
    std::lock_guard lock(router_->mutex);
    return static_cast<bool>(router_->exit_signal);
}

std::expected<void, std::string> App::add_capability(Capability capability) {
    return router_->authority.add_capability(std::move(capability));
}

void App::apply_config_capabilities(const std::vector<Capability>& capabilities) {
    for (const auto& capability : capabilities) {
        // A refused capability is logged and the loop goes on, so one bad entry does not cost the
        // application the others.
        if (auto added = add_capability(capability); !added)
            std::fputs(fmt::format("[app] built-in capability {} refused: {}\n", capability.identifier, added.error()).c_str(),
                       stderr);
    }
}

void App::notify_page_load(const PageLoad& load) {
    PageLoadHandler handler;
    {
        // The handler is copied under the lock and called after the lock is released. It receives
        // the App and may call back into it, for example to emit; std::mutex is not recursive, so
        // holding it across the call would deadlock. The other notify functions follow the same
        // pattern.
        std::lock_guard lock(router_->mutex);
        handler = router_->page_load;
    }
    if (handler) handler(*this, load);
}

// The event is passed by non-const reference, so changes the handler makes to it are visible to
// the caller.
void App::notify_window_event(WindowEvent& event) {
    WindowEventHandler handler;
    {
        std::lock_guard lock(router_->mutex);
        handler = router_->window_event;
    }
    if (handler) handler(*this, event);
}

void App::notify_menu_event(std::string_view item_id) {
    MenuEventHandler handler;
    {
        std::lock_guard lock(router_->mutex);
        handler = router_->menu_event;
    }
    if (handler) handler(*this, item_id);
}

void App::notify_second_instance(std::vector<std::string> args, std::string cwd) {
    SingleInstanceHandler handler;
    {
        std::lock_guard lock(router_->mutex);
        handler = router_->single_instance;
    }
    if (handler) handler(*this, std::move(args), std::move(cwd));
}

// Locks a mutex and copies a handler, neither of which is allowed inside a POSIX signal handler,
// so the signal has to be handed to ordinary code before this is called.
void App::notify_exit_signal(int signal) {
    ExitSignalHandler handler;
    {
        std::lock_guard lock(router_->mutex);
        handler = router_->exit_signal;
    }
    if (handler) handler(*this, signal);
}

// Asks the plug-ins in order of name, as the map keeps them, and stops at the first refusal, so
// later guards may not see the URL. With no guards the navigation is allowed.
bool App::allow_navigation(Window& window, std::string_view url) {
    std::vector<NavigationGuard> guards;
    {
        // Guards are copied out for the same reason as the notify handlers: they receive the App
        // and may need this lock.
        std::lock_guard lock(router_->mutex);
        for (const auto& [name, plugin] : router_->plugins)
            if (plugin.on_navigation) guards.push_back(plugin.on_navigation);
    }
    for (const auto& guard : guards)
        if (!guard(*this, window, url)) return false;
    return true;
}

void App::forget_page_listeners(std::string_view window_label) {
    std::lock_guard lock(router_->mutex);
    // The whole entry goes, the document name included. The window's next accepted message creates
    // a new one.
    if (auto it = router_->listeners.find(window_label); it != router_->listeners.end()) router_->listeners.erase(it);
}

// ---- events ---------------------------------------------------------------------------------------

namespace {
// Builds the message for one listener. For event "tick", listener 3 and payload 7 it holds the
// event name, the id 3 and the payload 7.
std::string event_body(std::string_view event, std::uint64_t listener, std::string_view payload_json) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    w.field("event", event);
    w.field("id", listener);
    w.key("payload");
    // Written as it stands, so the payload has to be valid JSON already; emit_to checks that
    // before it gets here.
    w.raw(payload_json);
    w.end_object();
    return out;
}
}  // namespace

std::expected<void, std::string> App::emit(std::string_view event, std::string_view payload_json) {
    return emit_to("*", event, payload_json);
}

// A label of "*" reaches listeners in all windows. A label that no window has is not an error:
// there are no targets and the call succeeds.
std::expected<void, std::string> App::emit_to(std::string_view window_label, std::string_view event,
                                              std::string_view payload_json) {
    if (!bridge::is_valid_event_name(event)) return std::unexpected(fmt::format("invalid event name `{}`", event));
    if (!is_json(payload_json)) return std::unexpected("the event payload is not JSON");
    // Ids and channels are copied under the lock and sent to after it is released, so posting to a
    // page does not hold up other calls. A listener removed in between can therefore still receive
    // this event.
    std::vector<std::pair<std::uint64_t, Channel>> targets;
    {
        std::lock_guard lock(router_->mutex);
        for (const auto& [label, window] : router_->listeners) {
            if (window_label != "*" && label != window_label) continue;
            for (const auto& [id, listener] : window.listeners)
                if (listener.event == event) targets.emplace_back(id, listener.channel);
        }
    }
    // Runs once for each accepted event, before the sends and even when nobody listens.
    did_emit(window_label, event, payload_json);
    // The body is built anew for each target because it carries that listener's id. A failed send
    // is ignored so that one closed window does not keep the event from the rest.
    for (const auto& [id, channel] : targets) (void)channel.send(event_body(event, id, payload_json));
    return {};
}

// ---- page calls -----------------------------------------------------------------------------------

namespace {

// Delivers the one answer of a call to its document. Failures that are not JSON (a plain text
// somebody forgot to wrap) still reach the page, as a JSON string; a success that is not JSON
// becomes a failure, so nothing but JSON ever reaches the page's parser.
AnswerChannel::Sink page_sink(const WindowHandle& window, std::string document, nlohmann::json id) {
    // Held weakly, so an unanswered call does not keep its window open. If the window has gone by
    // the time of the answer, the answer is dropped.
    std::weak_ptr<Window> weak = window;
    return [weak, document = std::move(document), id = std::move(id)](bool ok, std::string text) {
        if (!is_json(text)) {
            // A success with the text hello, which is not JSON, reaches the page as a failure
            // saying the answer was not JSON; a failure with the same text arrives as the string
            // "hello".
            text = ok ? json_string_text("the answer was not JSON") : json_string_text(text);
            ok = false;
        }
        if (auto w = weak.lock()) (void)w->post_to_page(bridge::answer_message(document, id, ok, text));
    };
}

void deliver(const CommandHandler& handler, Call call, const std::string& full_name) {
    bool handled = false;
    try {
        // True means the handler took the call, which it may have moved away to answer later. An
        // exception is turned into a failed answer below, so it does not reach the code that
        // delivered the page's message.
        handled = handler(call);
    } catch (const std::exception& e) {
        call.answer.fail(json_string_text(fmt::format("command {} failed: {}", full_name, e.what())));
        return;
    } catch (...) {
        call.answer.fail(json_string_text(fmt::format("command {} failed", full_name)));
        return;
    }
    // A handler that did not take the call left it here; a moved-from call answers nothing.
    if (!handled) call.answer.fail(json_string_text(not_found_text(full_name)));
}

}  // namespace

// The order of the steps matters: the origin is compared before any state changes, the command
// must be known before permissions are asked, and a handler runs only after the check that belongs
// to its route.
void App::handle_page_message(const WindowHandle& window, std::string_view message,
                              std::optional<std::string_view> page_origin) {
    if (!window) return;
    auto parsed = bridge::parse_page_message(message);
    if (!parsed) {
        const auto& bad = parsed.error();
        // An answer needs both a document and a call id to be matched to its call. Without them
        // the message can only be logged.
        if (bad.document && !bad.id.is_null()) {
            page_sink(window, *bad.document, bad.id)(false, json_string_text(bridge::bad_call_text(bad.reason)));
        } else {
            std::fputs(fmt::format("[bridge] dropped a page message: {}\n", bad.reason).c_str(), stderr);
        }
        return;
    }
    bridge::PageCall call = std::move(*parsed);
    const CallContext context{window->label(), call.origin, call.url};
    auto sink = page_sink(window, call.document, call.id);
    auto refuse = [&](std::string text) { sink(false, json_string_text(text)); };
    // The envelope's word on where the call comes from must agree with what the view shows: an
    // envelope forged into the channel some other way gets no further.
    if (page_origin && *page_origin != call.origin) return refuse(not_allowed_text(call.command));

    // A new document of this window: the listeners of the one before it are of no use any more.
    {
        std::lock_guard lock(router_->mutex);
        // Creates the entry at the window's first accepted message. This comes after the origin
        // check, so a call refused there cannot clear the listeners of the page being shown.
        auto& entry = router_->listeners[window->label()];
        if (entry.document != call.document) {
            entry.document = call.document;
            entry.listeners.clear();
        }
    }

    if (bridge::is_plugin_command(call.command)) {
        auto split = bridge::split_plugin_command(call.command);
        if (!split) return refuse(not_found_text(call.command));
        const BuiltIn* built_in = find_built_in(split->plugin);
        CommandHandler plugin_handler;
        bool known = false;
        {
            std::lock_guard lock(router_->mutex);
            if (built_in) {
                known = std::ranges::find(built_in->commands, split->command) != built_in->commands.end();
            } else {
                auto it = router_->plugins.find(split->plugin);
                if (it == router_->plugins.end()) return refuse(not_found_text(call.command));
                // Copied because the plug-in is called after the lock is released.
                plugin_handler = it->second.invoke;
                known = names_command(it->second.permissions, split->command);
            }
        }
        // A name no command of the plug-in has, letter case included, is unknown before it is
        // anything else: "not allowed" would tell the page it exists.
        if (!known) return refuse(not_found_text(call.command));
        // The authority is asked by prefix, not by the page's name: for "plugin:event|listen" the
        // question is about "core:event" and "listen".
        const auto decision = router_->authority.decide(router_->prefix_of(split->plugin), split->command, context);
        if (!decision.allowed) return refuse(not_allowed_text(call.command));
        if (built_in) return router_->run_built_in(*this, window, split->plugin, split->command, call.args, decision.scopes, sink);
        // Tested only after the permission check, so a plug-in without a handler answers "not
        // found" only to a page that may use the command.
        if (!plugin_handler) return refuse(not_found_text(call.command));
        // The sink is moved away here, so refuse, which uses it by reference, must not be called
        // from this point on. The command name is copied, not moved, as deliver still needs it for
        // its error texts.
        Call plugin_call{split->command, std::move(call.args), handle(), window,
                         AnswerChannel(std::move(sink), call.command)};
        return deliver(plugin_handler, std::move(plugin_call), call.command);
    }

    std::shared_ptr<const Router::InvokeRoute> route;
    {
        std::lock_guard lock(router_->mutex);
        route = router_->invoke_route;
    }
    // A reference into the shared route; the local route pointer keeps it valid even if
    // set_invoke_handler installs another one meanwhile.
    const CommandGate& gate = route->gate;
    if (!context_matches(gate.windows, gate.local, gate.remote_urls, context)) return refuse(not_allowed_text(call.command));
    // Placed after the gate, so testing commands need the same window and origin as the others.
    // With the flag off, such a name goes to the application's handler like any other.
    if (commands_for_testing_ && call.command.ends_with("_for_testing"))
        return router_->run_for_testing(*this, window, call.command, call.args, sink);
    if (!route->handler) return refuse(not_found_text(call.command));
    Call app_call{call.command, std::move(call.args), handle(), window, AnswerChannel(std::move(sink), call.command)};
    deliver(route->handler, std::move(app_call), call.command);
}

void App::Router::run_built_in(App& app, const WindowHandle& window, std::string_view plugin, std::string_view command,
                               const nlohmann::json& args, const std::vector<UrlScope>& scopes,
                               AnswerChannel::Sink& sink) {
    const std::string full = fmt::format("plugin:{}|{}", plugin, command);
    auto fail = [&](std::string_view text) { sink(false, json_string_text(text)); };
    // Success without a value is answered with JSON null, so the page has something to parse.
    auto done = [&](const std::expected<void, std::string>& result) {
        if (result) sink(true, "null");
        else fail(result.error());
    };
    // Checks the name before emit_to does, so that a bad one is reported as a wrong "event"
    // argument of this command.
    auto event_arg = [&]() -> std::expected<std::string, std::string> {
        auto event = text_arg(args, full, "event");
        if (!event) return event;
        if (!bridge::is_valid_event_name(*event))
            return std::unexpected(invalid_args_text(full, "event", fmt::format("invalid event name `{}`", *event)));
        return event;
    };
    auto payload_arg = [&]() -> std::string {
        auto it = args.find("payload");
        // An absent payload becomes null, which keeps the text valid JSON for emit_to.
        return it == args.end() ? std::string("null") : it->dump();
    };

    if (plugin == "event") {
        if (command == "listen") {
            auto event = event_arg();
            if (!event) return fail(event.error());
            auto handler = args.find("handler");
            if (handler == args.end()) return fail(invalid_args_text(full, "handler", missing_key_text(full, "handler")));
            auto channel = read_channel(*handler, window);
            if (!channel) return fail(invalid_args_text(full, "handler", channel.error()));
            std::uint64_t id;
            {
                std::lock_guard lock(mutex);
                auto& entry = listeners[window->label()];
                // The lock was released after handle_page_message set this entry, so it may have
                // been changed or erased since. Comparing again keeps listeners of two documents
                // from being mixed in one entry.
                if (entry.document != channel->document()) {
                    entry.document = channel->document();
                    entry.listeners.clear();
                }
                id = next_listener++;
                entry.listeners.emplace(id, Listener{*event, *channel});
            }
            // The page gets the bare number and sends it back as "eventId" to unlisten.
            return sink(true, std::to_string(id));
        }
        if (command == "unlisten") {
            auto event = event_arg();
            if (!event) return fail(event.error());
            auto id = args.find("eventId");
            if (id == args.end()) return fail(invalid_args_text(full, "eventId", missing_key_text(full, "eventId")));
            const auto listener = unsigned_of(*id);
            if (!listener)
                return fail(invalid_args_text(full, "eventId", fmt::format("expected an unsigned integer, found {}", id->type_name())));
            {
                std::lock_guard lock(mutex);
                // Uses find rather than the index operator, so that unlisten does not create an
                // entry for a window that has none.
                if (auto it = listeners.find(window->label()); it != listeners.end()) {
                    auto l = it->second.listeners.find(*listener);
                    // Both the id and the event must match. Otherwise nothing is removed, yet the
                    // answer is still null, so repeating an unlisten does no harm.
                    if (l != it->second.listeners.end() && l->second.event == *event) it->second.listeners.erase(l);
                }
            }
            return sink(true, "null");
        }
        if (command == "emit") {
            auto event = event_arg();
            if (!event) return fail(event.error());
            return done(app.emit(*event, payload_arg()));
        }
        if (command == "emit_to") {
            auto target = text_arg(args, full, "target");
            if (!target) return fail(target.error());
            auto event = event_arg();
            if (!event) return fail(event.error());
            // The target is passed on as it stands, so "*" from a page reaches all windows just as
            // emit does.
            return done(app.emit_to(*target, *event, payload_arg()));
        }
    } else if (plugin == "window") {
        if (command == "start_dragging") return done(window->start_dragging());
        if (command == "internal_toggle_maximize") return done(window->toggle_maximize());
    } else if (plugin == "opener") {
        if (command == "open_url") {
            auto url = text_arg(args, full, "url");
            if (!url) return fail(url.error());
            auto allowed = check_url_scope(*url, scopes);
            if (!allowed) return fail(allowed.error());
            // Opens the URL that check_url_scope handed back, not the text the page sent, so what
            // is opened is what was checked.
            return done(app.open_url(*allowed));
        }
    }
    // Reached when a command is in the list of built-ins but has no branch above.
    fail(not_found_text(full));
}

// Answers a few commands itself and passes the rest to the testing handler, if one is set.
void App::Router::run_for_testing(App& app, const WindowHandle& window, std::string_view command,
                                  const nlohmann::json& args, AnswerChannel::Sink& sink) {
    auto fail = [&](std::string_view text) { sink(false, json_string_text(text)); };
    if (command == "echo_for_testing") {
        // `raw` answers its text exactly as given, JSON or not: the page must still get data.
        if (auto raw = args.find("raw"); raw != args.end() && raw->is_string()) return sink(true, raw->get<std::string>());
        auto value = args.find("value");
        return sink(true, value == args.end() ? "null" : value->dump());
    }
    if (command == "emit_for_testing") {
        auto event = text_arg(args, command, "event");
        if (!event) return fail(event.error());
        auto payload = args.find("payload");
        auto emitted = app.emit(*event, payload == args.end() ? "null" : payload->dump());
        if (!emitted) return fail(emitted.error());
        return sink(true, "null");
    }
    if (command == "window_for_testing") {
        auto action = text_arg(args, command, "action");
        if (!action) return fail(action.error());
        // Starts out as success, so the action "state" changes nothing and goes straight to the
        // report below.
        std::expected<void, std::string> result;
        if (*action == "hide") result = window->hide();
        else if (*action == "minimize") result = window->minimize();
        else if (*action != "state") return fail(fmt::format("unknown action `{}`", *action));
        if (!result) return fail(result.error());
        std::string out;
        json::JsonWriter w(out);
        w.begin_object();
        w.field("label", window->label());
        // The state is read after the action, so the report shows its effect. A state that cannot
        // be read is reported as false.
        w.field("visible", window->is_visible().value_or(false));
        w.field("minimized", window->is_minimized().value_or(false));
        w.end_object();
        return sink(true, out);
    }
    CommandHandler handler;
    {
        std::lock_guard lock(mutex);
        handler = testing_handler;
    }
    if (handler) {
        // The sink now belongs to the call, so a refusal after this has to go through call.answer
        // and not through fail.
        Call call{std::string(command), args, app.handle(), window, AnswerChannel(std::move(sink), std::string(command))};
        if (handler(call)) return;
        call.answer.fail(json_string_text(not_found_text(command)));
        return;
    }
    fail(not_found_text(command));
}

void App::set_testing_handler(CommandHandler handler) {
    std::lock_guard lock(router_->mutex);
    router_->testing_handler = std::move(handler);
}

}  // namespace zephlin::app

namespace zephlin::app {
namespace {

std::expected<std::filesystem::path, std::string> home_folder() {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        // HOME is tried first, then USERPROFILE. An empty value is skipped, since the folders
        // built on it would be relative to the working directory.
        if (auto value = env(name); value && !value->empty()) return std::filesystem::path(*value);
    }
    return std::unexpected("no home folder");
}

// An XDG variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> xdg(const char* name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    std::filesystem::path path(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

// Only works out the path and creates no folder. The one error is a missing home folder, and that
// matters only when the platform's own variable gives no answer first.
std::expected<std::filesystem::path, std::string> App::app_data_dir() const {
#if defined(_WIN32)
    if (auto appdata = env("APPDATA"); appdata && !appdata->empty()) return std::filesystem::path(*appdata) / info_.identifier;
    auto home = home_folder();
    if (!home) return home;
    return *home / "AppData" / "Roaming" / info_.identifier;
#elif defined(__APPLE__)
    auto home = home_folder();
    if (!home) return home;
    return *home / "Library" / "Application Support" / info_.identifier;
#else
    // With XDG_CONFIG_HOME set to /cfg and the identifier demo this gives /cfg/demo; without it,
    // and with HOME set to /home/u, the result is /home/u/.config/demo.
    if (auto config = xdg("XDG_CONFIG_HOME")) return *config / info_.identifier;
    auto home = home_folder();
    if (!home) return home;
    return *home / ".config" / info_.identifier;
#endif
}

std::expected<std::filesystem::path, std::string> App::app_local_data_dir() const {
#if defined(_WIN32)
    if (auto local = env("LOCALAPPDATA"); local && !local->empty()) return std::filesystem::path(*local) / info_.identifier;
    auto home = home_folder();
    if (!home) return home;
    return *home / "AppData" / "Local" / info_.identifier;
#elif defined(__APPLE__)
    // On macOS both functions return the same folder, so files kept in the two places need
    // different names.
    return app_data_dir();
#else
    // Uses the data variable where app_data_dir uses the config one, so the two folders differ
    // here unless the environment points both at the same place.
    if (auto data = xdg("XDG_DATA_HOME")) return *data / info_.identifier;
    auto home = home_folder();
    if (!home) return home;
    return *home / ".local" / "share" / info_.identifier;
#endif
}

}  // namespace zephlin::app
