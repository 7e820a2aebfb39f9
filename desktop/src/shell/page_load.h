#pragma once
// Which page a URL is, and what that decides: scripts injected on load, the navigation guard of
// the window `main`, window events, and the run-time grants of the product's web app.
//
// Page kinds:
// - SetupPage: same origin as the setup page address (any path or fragment, any window);
// - AppPage: an allowed app origin on a loopback host (http only; 127.0.0.1, localhost, [::1])
//   while the current installation has the current compose layout;
// - LegacyAppPage: the same otherwise;
// - OtherPage: anything else (an app page before its origin was allowed included).
//
// Grants: an origin is allowed only as an http loopback IP literal with an explicit port
// (`app::loopback_http_origin`); once a page of an allowed origin has finished loading in `main`, that
// origin gets one capability `zephlin-app-window-N` (N = origins granted before it) for
// "<origin>/*" with window dragging, maximize toggling and the twelve `zephlin-desktop` permissions.
// A failed addition is written to standard error and tried again at the next finished load. The
// origin lists only grow.
//
// Handlers run on the main thread. `allow_app_origin` and `read_local_ports` may run anywhere.

#include "commands/problem.h"
#include "platform/app/app.h"
#include "platform/app/url.h"
#include "stack/ports.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::shell {

enum class PageKind { SetupPage = 0, AppPage = 1, LegacyAppPage = 2, OtherPage = 3 };

std::string_view page_kind_name(PageKind kind);

// The permissions of an app page's window capability, in grant order.
const std::vector<std::string>& app_window_permissions();

PageKind classify_page(app::App& app, const app::Url& page);
// A text that is not a URL is `OtherPage`.
PageKind classify_page(app::App& app, std::string_view page);

// Equal schemes, hosts and ports (explicit or the scheme's known default); false when b has no
// host.
bool same_origin(const app::Url& a, const app::Url& b);

// http or https with a host that is none of 127.0.0.1, localhost, [::1] and does not end with
// ".localhost".
bool is_outside_url(const app::Url& url);

// Records the address's origin (when it has one) as an allowed app origin, then lets the
// intelligence bridge grant its own permissions for the address.
void allow_app_origin(app::App& app, std::string_view address);
bool is_app_origin(app::App& app, const app::Url& url);
void grant_app_page_permissions(app::App& app, app::Window& window, const app::Url& page);

// The current root's ports; "Zephlin could not read its local ports." with the read error.
std::expected<stack::StackPorts, commands::Problem> read_local_ports(app::App& app);

// The root's `docker-compose.yml` is a regular file that runs the server and the worker as
// containers.
bool has_current_compose_layout(const std::filesystem::path& root);

// The shell's page-load, window-event and navigation handlers.
void on_page_load(app::App& app, const app::PageLoad& load);
void on_window_event(app::App& app, app::WindowEvent& event);
bool guard_navigation(app::App& app, app::Window& window, std::string_view target);

}  // namespace zephlin::shell
