#pragma once
// The scripts the shell evaluates in pages as they load (see page_load.h for when).
//
// - Context-menu blocker (every page): cancels "contextmenu" in the capture phase, so no page
//   offers the web view's own menu.
// - Outside links (app pages): the window is a web view, not a browser, and refuses `window.open`,
//   so an app's sign-in opened in a new tab was blocked and a link to another site took the whole
//   window there. Here every way out becomes a navigation, which the window's guard hands to the
//   default browser while the page stays. Takes effect once per page (`__zephlinOutsideLinks`).
//   An address leaves the computer when, resolved against the page, it is http(s) on a host that is
//   not 127.0.0.1, localhost, [::1] or *.localhost. Going somewhere calls the page's own
//   `__zephlinNavigate(address)` when it defines one, else assigns the page's location.
//   `window.open` answers a tab object of its own: `closed` turns true at once for an address that
//   stays, on the window's next "focus" for one that leaves (the user is back from the browser);
//   `location.assign`, `location.replace`, setting `location.href` (or `location` itself) hand an
//   address over later. A "_blank" link that leaves is cancelled and gone to; every other link is
//   left to the page.
// - Theme sync (app pages): reports "dark" (the document element has the class `dark`) or "light"
//   through `plugin:zephlin-desktop|appearance` {dark}, once at once and on every change of the
//   element's `class`, only when the look differs from the one last sent. Without the page-side
//   bridge it does nothing.
// - Window theme (setup pages): sets the root element's `data-theme` to "dark" or "light", the
//   window's theme, which the setup page's style sheet follows instead of the system's colour
//   scheme. Qt 6.4 cannot give a page a colour scheme of its own, so the shell hands it over.

#include <string>
#include <string_view>

namespace zephlin::shell {

std::string_view context_menu_script();
std::string_view outside_links_script();
std::string_view theme_sync_script();
std::string window_theme_script(bool dark);

}  // namespace zephlin::shell
