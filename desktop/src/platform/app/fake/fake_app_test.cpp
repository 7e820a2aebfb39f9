// The routing every page call goes through (capabilities, the setup-command gate, built-in
// plug-ins, events, channels), driven through the in-memory backend.
#include "platform/app/fake/fake_app.h"

#include "platform/app/bridge.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zephlin::app::fake {
namespace {

// Each RouterTest case gets a new fixture whose SetUp installs one command handler and runs a
// FakeApp built from config(); run returns at once, so the test body then plays the page itself. A
// call names its window, origin and address, passes the access rules, and reaches the handler or a
// plug-in; its answer comes back as JSON text. The tests pair that answer with side effects such
// as the handler count, the messages recorded on a window or the opened addresses, so a refusal
// can be told from a body that ran and failed. The later tests build their own FakeApp to cover
// channels, app callbacks and data folders.
constexpr std::string_view local = "zephlin://localhost";
constexpr std::string_view local_url = "zephlin://localhost/index.html";
constexpr std::string_view app_origin = "http://127.0.0.1:3000";
constexpr std::string_view app_url = "http://127.0.0.1:3000/";

// Error answers are JSON strings, so "\"boom\"" becomes boom. Parsing throws on anything else,
// which also fails the test when an error is not valid JSON text.
std::string text_of(std::string_view json_string) { return nlohmann::json::parse(json_string).get<std::string>(); }

// Window other loads the same page as main but is named in neither the capability nor the
// setup-command gate, so a refusal there can come from its label alone.
AppConfig config() {
    AppConfig c;
    c.info = {"ai.example.test", "Test", "1.0.0"};
    WindowSettings main;
    main.label = "main";
    main.url = embedded_url("index.html");
    WindowSettings status;
    status.label = "status";
    status.url = embedded_url("#status");
    WindowSettings other;
    other.label = "other";
    other.url = embedded_url("index.html");
    c.windows = {main, status, other};
    c.capabilities.push_back(Capability{
        "default",
        {"main", "status"},
        true,
        {},
        {"core:event:allow-listen", "core:event:allow-unlisten", "core:event:allow-emit",
         PermissionGrant("opener:allow-open-url", UrlScope{{"https://*", "http://*"}, {}})},
    });
    return c;
}

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The gate passed with the handler names the same two windows, embedded pages and no
        // remote origins. It is applied before the handler runs, so a refused call leaves
        // bodies_run unchanged.
        app->set_invoke_handler(
            [this](Call& call) {
                // Returning false disowns the name, and the router then answers "command ... not
                // found". The test has to come before the counter so that unknown names do not
                // count as a body run.
                if (call.name != "providers" && call.name != "throwing" && call.name != "plain_text" &&
                    call.name != "not_json" && call.name != "later")
                    return false;
                // Counted before any outcome is chosen, so a body that throws or fails is counted
                // as well.
                ++bodies_run;
                // The router turns the exception into a failed answer, "command throwing failed:
                // boom", so it does not escape into the caller.
                if (call.name == "throwing") throw std::runtime_error("boom");
                // fail takes plain text and the page receives it as a quoted JSON string, whereas
                // succeed expects text that is JSON already.
                if (call.name == "plain_text") {
                    call.answer.fail("no quotes here");
                    return true;
                }
                // alert(1) is not JSON, so this success reaches the page as the failure "the
                // answer was not JSON" and the raw text is not passed on.
                if (call.name == "not_json") {
                    call.answer.succeed("alert(1)");
                    return true;
                }
                // The whole call moves into the thread, so it must not be read here afterwards.
                // The lambda is mutable because answering changes the moved copy, and the join
                // makes sure the answer exists before the test looks for it.
                if (call.name == "later") {
                    // Answered from another thread after the handler returned, as a task does.
                    std::thread([moved = std::move(call)]() mutable { moved.answer.succeed("\"late\""); }).join();
                    return true;
                }
                // A call may carry no window, hence the null check before reading the label.
                last_window = call.window ? call.window->label() : "";
                call.answer.succeed(R"([{"id":"claude-plan","label":"Claude"}])");
                return true;
            },
            CommandGate{{"main", "status"}, true, {}});
        // A fatal failure in SetUp makes the test framework skip the test body, so no test goes on
        // with an app that did not start.
        ASSERT_EQ(app->run(nullptr, nullptr), 0);
    }

    std::shared_ptr<FakeApp> app = FakeApp::create(config());
    // Raised by the handler for the names it owns. Tests compare it before and after a call, or
    // with zero, to prove that a refusal happened ahead of the body.
    std::atomic<int> bodies_run{0};
    std::string last_window;
};

TEST_F(RouterTest, SetupCommandsOnlyFromEmbeddedPagesOfTheirWindows) {
    struct Case {
        std::string_view window, origin, url;
        bool admitted;
    };
    // Each refused row breaks one condition: a window outside the gate, or a page that is not
    // embedded. The evil.example row carries the embedded address inside its path, so a check that
    // searched the address for that text would wrongly admit it.
    const Case cases[] = {
        {"main", local, local_url, true},
        {"status", local, "zephlin://localhost/#status", true},
        {"other", local, local_url, false},
        {"main", app_origin, app_url, false},
        {"main", "http://localhost:5173", "http://localhost:5173/", false},
        {"main", "https://evil.example", "https://evil.example/zephlin://localhost", false},
        {"main", "null", "about:blank", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + std::string(c.url));
        // The counter keeps growing through the loop, so each row measures its own difference: 1
        // when admitted, 0 when refused.
        const int before = bodies_run;
        auto answer = app->call(c.window, c.origin, c.url, "providers");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->ok, c.admitted);
        EXPECT_EQ(bodies_run - before, c.admitted ? 1 : 0);
        if (c.admitted) EXPECT_EQ(answer->json_text, R"([{"id":"claude-plan","label":"Claude"}])");
        else EXPECT_EQ(text_of(answer->json_text), "command providers is not allowed for this page");
    }
    // The second row is the last admitted one. The five refused rows after it did not reach the
    // handler, so they left this value alone.
    EXPECT_EQ(last_window, "status");
}

TEST_F(RouterTest, EveryCallGetsExactlyOneJsonAnswer) {
    struct Case {
        std::string_view name;
        bool ok;
        std::string_view text;  // the answer's JSON text
    };
    // The calls come from main on an embedded page, so access is not what fails here. The last two
    // rows cover a plug-in that is not registered and a plug-in name without the | separator; both
    // are reported under the full name as sent.
    const Case cases[] = {
        {"no_such_command", false, R"("command no_such_command not found")"},
        {"throwing", false, R"("command throwing failed: boom")"},
        {"plain_text", false, R"("no quotes here")"},
        {"not_json", false, R"("the answer was not JSON")"},
        {"later", true, R"("late")"},
        {"plugin:nobody|status", false, R"("command plugin:nobody|status not found")"},
        {"plugin:broken", false, R"("command plugin:broken not found")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = app->call("main", local, local_url, c.name);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->ok, c.ok);
        // Compared as raw text, quotes included, because the page receives exactly this JSON.
        EXPECT_EQ(answer->json_text, c.text);
    }
    // One message per call, no second "ended without an answer".
    EXPECT_EQ(app->fake_window("main")->page_messages().size(), std::size(cases));
}

TEST_F(RouterTest, MalformedMessagesNeverReachABody) {
    auto main = app->fake_window("main");
    const std::string doc = main->document();
    // An empty message, an envelope with a numeric doc and no call, and bytes that are not valid
    // UTF-8. None holds a call id to answer under, so they are dropped without a message to the
    // page.
    app->deliver_raw_message("main", "");
    app->deliver_raw_message("main", "{\"doc\":1}");
    app->deliver_raw_message("main", std::string(20, '\xff'));
    EXPECT_TRUE(main->page_messages().empty());

    // The call is JSON text inside the JSON envelope, so it is parsed separately. Here the id 9 is
    // readable though the command is an array, which lets the failure be answered under 9.
    nlohmann::json e = {{"doc", doc}, {"origin", local}, {"url", local_url}, {"call", R"({"id":9,"cmd":["providers"]})"}};
    app->deliver_raw_message("main", e.dump());
    auto answer = main->answer(9);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(text_of(answer->json_text), "invalid bridge call: the command name must be a text");

    // An id that is no unsigned integer is answered under the id as given.
    e["call"] = R"({"id":"a7","cmd":"providers"})";
    app->deliver_raw_message("main", e.dump());
    // answer() looks up numeric ids, so a text id has to be read from the last raw message. Its
    // body is again JSON text, hence the second parse through text_of.
    auto echoed = nlohmann::json::parse(main->page_messages().back());
    EXPECT_EQ(echoed["id"], "a7");
    EXPECT_EQ(echoed["ok"], false);
    EXPECT_EQ(text_of(echoed["body"].get<std::string>()), "invalid bridge call: the call id must be an unsigned integer");
    EXPECT_EQ(bodies_run, 0);
}

// The envelope's origin is the isolated script's word; the view's own address has the last say.
TEST_F(RouterTest, AnEnvelopeNamingAnotherOriginThanTheViewsIsRefused) {
    auto main = app->fake_window("main");
    nlohmann::json e = {{"doc", main->document()}, {"origin", local}, {"url", local_url}, {"call", R"({"id":21,"cmd":"providers"})"}};
    // The third argument is the origin the view itself reports. The envelope claims the embedded
    // page, the view says otherwise, and the call is refused with the same words as one stopped by
    // the gate.
    app->deliver_raw_message("main", e.dump(), app_origin);
    auto refused = main->answer(21);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(text_of(refused->json_text), "command providers is not allowed for this page");
    EXPECT_EQ(bodies_run, 0);

    // A new id keeps this answer apart from the first. The window, document and claimed origin are
    // unchanged, so the view's origin alone decides the different outcome.
    e["call"] = R"({"id":22,"cmd":"providers"})";
    app->deliver_raw_message("main", e.dump(), local);
    auto admitted = main->answer(22);
    ASSERT_TRUE(admitted);
    EXPECT_TRUE(admitted->ok);
    EXPECT_EQ(bodies_run, 1);
}

TEST_F(RouterTest, PluginCommandsFollowTheCapabilities) {
    std::vector<std::string> seen;
    // The permission list is built from the command names: status yields allow-status, which a
    // capability grants as zephlin-desktop:allow-status. Declaring a permission grants nothing by
    // itself.
    ASSERT_TRUE(app->register_plugin(Plugin{
        "zephlin-desktop",
        allow_deny_permissions({"status", "stop"}),
        [&](Call& call) {
            // Recorded ahead of the name check so that any call reaching the body shows up, even
            // one it then disowns. The name arrives without the plugin:zephlin-desktop| prefix.
            seen.push_back(call.name);
            if (call.name != "status") return false;
            call.answer.succeed("{\"running\":false}");
            return true;
        },
        {}}));

    // Nothing grants it yet: neither the embedded page nor the app page.
    for (auto [origin, url] : {std::pair{local, local_url}, std::pair{app_origin, app_url}}) {
        auto answer = app->call("main", origin, url, "plugin:zephlin-desktop|status");
        ASSERT_TRUE(answer);
        EXPECT_EQ(text_of(answer->json_text), "command plugin:zephlin-desktop|status is not allowed for this page");
        // A name the plug-in has no command for is unknown, granted or not.
        auto unknown = app->call("main", origin, url, "plugin:zephlin-desktop|Status");
        ASSERT_TRUE(unknown);
        EXPECT_EQ(text_of(unknown->json_text), "command plugin:zephlin-desktop|Status not found");
    }
    ASSERT_TRUE(app->add_capability(Capability{"zephlin-app-window-0", {"main"}, false, {std::string(app_origin) + "/*"},
                                               {"zephlin-desktop:allow-status", "zephlin-desktop:allow-stop"}}));
    // The pattern covers deeper paths, with a query and a fragment, under the same origin.
    auto allowed = app->call("main", app_origin, "http://127.0.0.1:3000/deep/page?x#y", "plugin:zephlin-desktop|status");
    ASSERT_TRUE(allowed);
    EXPECT_TRUE(allowed->ok);
    EXPECT_EQ(allowed->json_text, "{\"running\":false}");
    // Another window, another port, the embedded page: still refused, and no body saw them.
    EXPECT_FALSE(app->call("status", app_origin, app_url, "plugin:zephlin-desktop|status")->ok);
    EXPECT_FALSE(app->call("main", "http://127.0.0.1:3001", "http://127.0.0.1:3001/", "plugin:zephlin-desktop|status")->ok);
    // Checked before the stop call below, which is granted, reaches the body and would add a
    // second entry.
    EXPECT_EQ(seen, std::vector<std::string>{"status"});
    // Granted but not handled: not found with the full name.
    auto unhandled = app->call("main", app_origin, app_url, "plugin:zephlin-desktop|stop");
    EXPECT_EQ(text_of(unhandled->json_text), "command plugin:zephlin-desktop|stop not found");

    // Three refusals: a plug-in name already registered, the name of the built-in event plug-in,
    // and a capability that asks for a permission the plug-in did not declare.
    EXPECT_FALSE(app->register_plugin(Plugin{"zephlin-desktop", {}, {}, {}}));
    EXPECT_FALSE(app->register_plugin(Plugin{"event", {}, {}, {}}));
    EXPECT_FALSE(app->add_capability(Capability{"x", {"main"}, true, {}, {"zephlin-desktop:allow-missing"}}));
}

TEST_F(RouterTest, OpenerOpensWebLinksOnly) {
    struct Case {
        std::string_view window, origin, url;
        bool opened;
    };
    // The first five rows hold the grant and test its scope by link scheme. The last two use an
    // acceptable link from a page or window without the grant, so both checks have to pass before
    // anything opens.
    const Case cases[] = {
        {"main", local, "https://example.com/help", true},
        {"status", local, "http://example.com/", true},
        {"main", local, "mailto:someone@example.com", false},
        {"main", local, "file:///etc/passwd", false},
        {"main", local, "javascript:alert(1)", false},
        {"main", app_origin, "https://example.com/", false},  // the app page has no opener grant
        {"other", local, "https://example.com/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto before = app->opened_urls().size();
        nlohmann::json args = {{"url", c.url}};
        auto answer = app->call(c.window, c.origin, std::string(c.origin) + "/", "plugin:opener|open_url", args.dump());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->ok, c.opened) << answer->json_text;
        // A refused link must also leave no trace in the opened list; an error answer alone would
        // not prove that nothing was opened.
        EXPECT_EQ(app->opened_urls().size() - before, c.opened ? 1u : 0u);
    }
    EXPECT_EQ(app->opened_urls().front(), "https://example.com/help");
}

TEST_F(RouterTest, EventsReachListenersOfTheCurrentDocumentOnly) {
    auto main = app->fake_window("main");
    // The handler argument names channel 4 of the page, and events for this listener arrive there.
    auto listen = app->call("main", local, local_url, "plugin:event|listen",
                            R"({"event":"setup:progress","handler":{"__zephlinChannel":4}})");
    ASSERT_TRUE(listen && listen->ok) << (listen ? listen->json_text : "no answer");
    // The answer is the listener's id as a bare JSON number. It appears in every event message
    // sent to the listener and is needed again to unlisten.
    const auto listener = std::stoull(listen->json_text);

    ASSERT_TRUE(app->emit("setup:progress", R"({"id":"engine","ok":true})"));
    // Emitting without a listener still succeeds, and channel 4 must not receive it because the
    // names differ.
    ASSERT_TRUE(app->emit("quit:progress", R"({"seq":1})"));  // nobody listens to it
    auto messages = main->channel_messages(4);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], R"({"event":"setup:progress","id":)" + std::to_string(listener) +
                               R"(,"payload":{"id":"engine","ok":true}})");

    // A bad payload or name fails and reaches nobody.
    EXPECT_FALSE(app->emit("setup:progress", "{not json"));
    // The space makes the name invalid, although the payload null is valid JSON.
    EXPECT_FALSE(app->emit("bad name", "null"));
    EXPECT_EQ(main->channel_messages(4).size(), 1u);

    // A page may emit too, to every window.
    EXPECT_TRUE(app->call("status", local, "zephlin://localhost/#status", "plugin:event|emit",
                          R"({"event":"setup:progress","payload":[1,2]})")->ok);
    EXPECT_EQ(main->channel_messages(4).size(), 2u);

    // Unlisten takes the event name together with the id. The emit after it succeeds, yet the
    // count on channel 4 stays at 2.
    nlohmann::json unlisten = {{"event", "setup:progress"}, {"eventId", listener}};
    EXPECT_TRUE(app->call("main", local, local_url, "plugin:event|unlisten", unlisten.dump())->ok);
    ASSERT_TRUE(app->emit("setup:progress", "null"));
    EXPECT_EQ(main->channel_messages(4).size(), 2u);

    // A listener of a page that has gone gets nothing.
    ASSERT_TRUE(app->call("main", local, local_url, "plugin:event|listen", R"({"event":"x","handler":{"__zephlinChannel":5}})")->ok);
    // A started page load ends the current document and its listeners with it, so the emit below
    // finds nobody on channel 5.
    app->fire_page_load("main", "zephlin://localhost/index.html", PageLoadEvent::started);
    ASSERT_TRUE(app->emit("x", "1"));
    EXPECT_TRUE(main->channel_messages(5).empty());

    // Five emits were accepted: setup:progress, quit:progress, the one from the page, the null
    // payload and x. The bad payload and the bad name were refused and are not recorded.
    ASSERT_EQ(app->emitted_events().size(), 5u);
    EXPECT_EQ(app->emitted_events()[0].target, "*");
    EXPECT_EQ(app->emitted_events()[0].payload_json, R"({"id":"engine","ok":true})");
}

TEST_F(RouterTest, ListenArgumentsAreChecked) {
    // Each row has a single defect, so the reason identifies the check that caught it. The text
    // form of a channel and a negative number are both refused: a channel must be an object
    // holding a non-negative number.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"handler":{"__zephlinChannel":1}})", "missing required key event"},
        {R"({"event":"a b","handler":{"__zephlinChannel":1}})", "invalid event name"},
        {R"({"event":"x"})", "missing required key handler"},
        {R"({"event":"x","handler":"__CHANNEL__:1"})", "expected a channel"},
        {R"({"event":"x","handler":{"__zephlinChannel":-1}})", "expected a channel"},
    };
    for (const auto& [args, reason] : cases) {
        SCOPED_TRACE(args);
        auto answer = app->call("main", local, local_url, "plugin:event|listen", args);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        // Searches for the reason because the full message may hold more text around it.
        EXPECT_NE(text_of(answer->json_text).find(reason), std::string::npos) << answer->json_text;
    }
}

TEST(Channel, SendsToTheDocumentThatMadeIt) {
    auto app = FakeApp::create(config());
    ASSERT_EQ(app->run(nullptr, nullptr), 0);
    auto main = app->fake_window("main");
    // A channel needs its number, the document it belongs to and a window. The document ties it to
    // the page that made it, so a later page using number 2 is not sent its messages.
    auto channel = read_channel(nlohmann::json{{"__zephlinChannel", 2}, {"__zephlinDocument", main->document()}}, main);
    ASSERT_TRUE(channel);
    EXPECT_TRUE(channel->send(R"({"kind":"result","text":"hello"})"));
    // Text that is not JSON is refused by send itself, so the page still holds one message below.
    EXPECT_FALSE(channel->send("not json"));
    EXPECT_EQ(main->channel_messages(2), std::vector<std::string>{R"({"kind":"result","text":"hello"})"});

    // Gives the window a new document while the channel keeps the old one. A true result from send
    // therefore means handed over, not received.
    main->new_document();
    EXPECT_TRUE(channel->send("1"));  // handed over, but the new page drops it
    EXPECT_EQ(main->channel_messages(2).size(), 1u);

    // Each of these lacks something: the document, the object form, or the window. A default-made
    // channel has no target either, and its send reports false.
    EXPECT_FALSE(read_channel(nlohmann::json{{"__zephlinChannel", 2}}, main));
    EXPECT_FALSE(read_channel(nlohmann::json("x"), main));
    EXPECT_FALSE(read_channel(nlohmann::json{{"__zephlinChannel", 2}, {"__zephlinDocument", "d"}}, nullptr));
    EXPECT_FALSE(Channel().send("1"));
}

TEST(FakeApp, RecordsWhatTheProgramDidAndPlaysTheOutsideWorld) {
    auto app = FakeApp::create(config());
    std::vector<std::string> log;
    // The event is passed by reference, so setting prevent_close here is what fire_window_event
    // later returns to the test.
    app->set_window_event_handler([&](App&, WindowEvent& event) {
        log.push_back("window " + event.window->label());
        if (event.kind == WindowEventKind::close_requested) event.prevent_close = true;
    });
    app->set_menu_event_handler([&](App&, std::string_view id) { log.push_back("menu " + std::string(id)); });
    app->set_single_instance_handler([&](App&, std::vector<std::string> args, std::string) {
        log.push_back("second " + args.at(0));
    });
    app->set_page_load_handler([&](App&, const PageLoad& load) {
        log.push_back(std::string(load.event == PageLoadEvent::started ? "started " : "finished ") + load.url +
                      (load.ok ? "" : " refused"));
    });
    int exits_prevented = 0;
    const int code = app->run([&](App& a) -> std::expected<void, std::string> {
        log.push_back("setup");
        // The icon needs four bytes for each pixel: 64 * 64 * 4 = 16384. An error returned from
        // setup would make run give 1, as the next test shows.
        return a.create_tray(TrayIconSpec{"zephlin", std::vector<std::uint8_t>(64 * 64 * 4), 64, 64, "Zephlin"});
    }, [&](App&, RunEvent& event) {
        // The count is read before it is raised, so the first exit request sees 0 and is held
        // back, while the second sees 1 and goes through.
        if (event.kind == RunEventKind::exit_requested && exits_prevented++ == 0) event.prevent_exit = true;
    });
    ASSERT_EQ(code, 0);
    ASSERT_EQ(app->windows().size(), 3u);

    Menu menu{{MenuItem::entry("state", "Not running", false), MenuItem::separator(),
               MenuItem::about_item("About", AboutMetadata{"Zephlin", "abcdef12", "0.3.2"}),
               MenuItem::entry("quit", "Quit")}};
    // back() is the Quit entry. Accelerators are checked when the menu is set, so this one is
    // accepted and "Hyper+Q" below makes the whole set_tray_menu call fail.
    menu.items.back().accelerator = "CmdOrCtrl+KeyQ";
    ASSERT_TRUE(app->set_tray_menu("zephlin", menu));
    EXPECT_EQ(app->tray_menu("zephlin")->items.size(), 4u);
    menu.items.back().accelerator = "Hyper+Q";
    EXPECT_FALSE(app->set_tray_menu("zephlin", menu));
    // Fails because the tray must exist under that id; setup created "zephlin" alone.
    EXPECT_FALSE(app->set_tray_menu("nobody", Menu{}));

    EXPECT_TRUE(app->fire_window_event("status", WindowEventKind::close_requested).prevent_close);
    app->fire_menu_event("quit");
    EXPECT_TRUE(app->start_second_instance({"zephlin-desktop"}, "/"));
    // The final false becomes load.ok, which is why the log line ends in " refused".
    app->fire_page_load("main", "http://127.0.0.1:3000/", PageLoadEvent::finished, false);

    // request_exit returns here both times, so the test can record one prevented request and one
    // that sets the exit code.
    app->request_exit(0);
    app->request_exit(0);
    ASSERT_EQ(app->exit_requests().size(), 2u);
    EXPECT_TRUE(app->exit_requests()[0].prevented);
    EXPECT_EQ(app->exit_code(), 0);

    // Pins the order as well as the content. Exit requests are absent because the run callback
    // counts them without logging.
    EXPECT_EQ(log, (std::vector<std::string>{"setup", "window status", "menu quit", "second zephlin-desktop",
                                             "finished http://127.0.0.1:3000/ refused"}));

    auto main = app->fake_window("main");
    // Makes the named method return this text as its error, so failure paths can be tested without
    // a real display.
    main->fail("show", "no display");
    EXPECT_EQ(main->show().error(), "no display");
    main->fail("show", "");
    EXPECT_TRUE(main->show());
    ASSERT_TRUE(main->navigate("http://127.0.0.1:3000/"));
    EXPECT_EQ(main->url().value(), "http://127.0.0.1:3000/");
    EXPECT_EQ(main->navigations(), std::vector<std::string>{"http://127.0.0.1:3000/"});

    struct Shell {
        int value = 7;
    };
    // State is stored by type: a second Shell is refused though it is a different object, and
    // asking for a type that was not stored gives null.
    EXPECT_TRUE(app->manage(std::make_shared<Shell>()));
    EXPECT_FALSE(app->manage(std::make_shared<Shell>()));
    EXPECT_EQ(app->state<Shell>()->value, 7);
    EXPECT_EQ(app->state<int>(), nullptr);

    bool ran = false;
    // The task is queued and does not run inside this call. It runs when the test drains the
    // queue, which reports how many tasks ran, and once the main thread has stopped new tasks are
    // refused.
    EXPECT_TRUE(app->run_on_main_thread([&] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(app->run_main_thread_tasks(), 1u);
    EXPECT_TRUE(ran);
    app->stop_main_thread();
    EXPECT_FALSE(app->run_on_main_thread([] {}));
}

TEST(FakeApp, ASetupFailureStopsTheProgram) {
    auto app = FakeApp::create(config());
    // The error text from setup is turned into exit code 1, and run returns it normally.
    EXPECT_EQ(app->run([](App&) -> std::expected<void, std::string> { return std::unexpected("no tray"); }, nullptr), 1);
}

#ifdef __linux__
TEST(AppDataDirs, FollowTheSystemsConventions) {
    auto app = FakeApp::create(config());
    zephlin::testing::ScopedEnv home("HOME", "/home/u");
    {
        // A relative path in this variable is ignored, so the result falls back to .config under
        // HOME. The absolute XDG_DATA_HOME is used as given.
        zephlin::testing::ScopedEnv config_home("XDG_CONFIG_HOME", "relative/ignored");
        zephlin::testing::ScopedEnv data_home("XDG_DATA_HOME", "/data");
        // app_data_dir follows the configuration folder and app_local_data_dir the data folder.
        // Both end in the identifier from config().
        EXPECT_EQ(app->app_data_dir().value(), std::filesystem::path("/home/u/.config/ai.example.test"));
        EXPECT_EQ(app->app_local_data_dir().value(), std::filesystem::path("/data/ai.example.test"));
    }
    zephlin::testing::ScopedEnv config_home("XDG_CONFIG_HOME", "/cfg");
    // nullopt leaves the variable unset, which selects the default .local/share under HOME.
    zephlin::testing::ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(app->app_data_dir().value(), std::filesystem::path("/cfg/ai.example.test"));
    EXPECT_EQ(app->app_local_data_dir().value(), std::filesystem::path("/home/u/.local/share/ai.example.test"));
}
#endif

}  // namespace
}  // namespace zephlin::app::fake
