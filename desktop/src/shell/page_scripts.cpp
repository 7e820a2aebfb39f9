/*
 * Supplies the JavaScript that the shell evaluates in its pages. Three scripts are constant text
 * in static storage, so the views returned stay valid for the whole run; the window theme script
 * is built for each call and returned as an owned string. A load can evaluate a script at its
 * start and again at its end, so each one has to bear being run twice in the same document.
 */
#include "shell/page_scripts.h"

#include <fmt/format.h>

namespace zephlin::shell {

std::string_view context_menu_script() {
    // A second run adds another listener, which merely cancels an event that is already cancelled.
    static constexpr std::string_view script = R"js((() => {
  document.addEventListener('contextmenu', (event) => event.preventDefault(), true);
})();
)js";
    return script;
}

std::string_view outside_links_script() {
    static constexpr std::string_view script = R"js((() => {
  // This window is a web view, not a browser: it refuses window.open, so an app's sign-in opened in
  // a new tab was blocked, and a link to another site took the whole window there. Every way out
  // becomes a navigation here, which the window hands to the default browser while the page stays.
  if (window.__zephlinOutsideLinks) return;
  window.__zephlinOutsideLinks = true;

  const isLoopback = (host) =>
    host === '127.0.0.1' || host === 'localhost' || host === '[::1]' || host.endsWith('.localhost');

  const resolve = (address) => {
    try {
      return new URL(address, window.location.href);
    } catch (_) {
      return null;
    }
  };

  const leaves = (address) => {
    const url = resolve(address);
    return url !== null && (url.protocol === 'http:' || url.protocol === 'https:') && !isLoopback(url.hostname);
  };

  const go = (address) => {
    const url = resolve(address);
    const target = url === null ? address : url.href;
    const navigate = window.__zephlinNavigate;
    if (navigate !== null && navigate !== undefined) {
      navigate(target);
    } else {
      window.location.assign(target);
    }
  };

  window.open = function (address) {
    let closed = false;
    const handOver = (value) => {
      const text = String(value);
      if (text === '' || text === 'about:blank') return;
      const outside = leaves(text);
      go(text);
      if (!outside) {
        closed = true;
      } else {
        window.addEventListener('focus', () => { closed = true; }, { once: true });
      }
    };
    const location = {
      assign: (value) => handOver(value),
      replace: (value) => handOver(value),
      get href() { return 'about:blank'; },
      set href(value) { handOver(value); },
      toString: () => 'about:blank',
    };
    const tab = {
      opener: null,
      get closed() { return closed; },
      close() { closed = true; },
      focus() {},
      blur() {},
      get location() { return location; },
      set location(value) { handOver(value); },
    };
    if (address !== undefined && address !== null) handOver(address);
    return tab;
  };

  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || !(event.target instanceof Element)) return;
    const link = event.target.closest('a[href], area[href]');
    if (link === null) return;
    if ((link.getAttribute('target') || '').toLowerCase() !== '_blank') return;
    const address = link.getAttribute('href');
    if (!leaves(address)) return;
    event.preventDefault();
    go(address);
  }, true);
})();
)js";
    return script;
}

std::string_view theme_sync_script() {
    // The look is stored before the report is sent, so a failed report is not repeated until the
    // look changes. A class change that leaves `dark` as it was sends nothing.
    static constexpr std::string_view script = R"js((() => {
  const ipc = window.__ZEPHLIN_IPC__;
  if (!ipc || typeof ipc.invoke !== 'function') return;
  let last = null;
  const sync = () => {
    const theme = document.documentElement.classList.contains('dark') ? 'dark' : 'light';
    if (theme === last) return;
    last = theme;
    try {
      Promise.resolve(ipc.invoke('plugin:zephlin-desktop|appearance', { dark: theme === 'dark' })).catch(() => {});
    } catch (_) {
      // A failed report changes nothing; the next change reports again.
    }
  };
  sync();
  new MutationObserver(sync).observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });
})();
)js";
    return script;
}

std::string window_theme_script(bool dark) {
    // The text is a fmt format string: `{}` takes the theme word, and a literal brace added to the
    // script would have to be doubled. The word is one of two constants, so it needs no escaping
    // inside the quotes.
    return fmt::format(R"js(document.documentElement.setAttribute('data-theme', '{}');
)js",
                       dark ? "dark" : "light");
}

}  // namespace zephlin::shell
