// Where the keyboard goes when the screen changes. A new screen is a new top heading (another element,
// or the same one with other words): the focus moves to it and its words are announced once through
// the view's live region, so a keyboard or screen-reader user hears where they are. Within a screen
// the focus stays where the user put it; only when the element that held it goes away (a button
// that is replaced or switched off by what it started) does the focus move to the heading, instead
// of falling to the page body.

import type { RefObject } from 'preact';
import { useLayoutEffect } from 'preact/hooks';

function lost_focus(held: Element | null): boolean {
  const active = document.activeElement;
  if (active !== null && active !== document.body) return false;
  if (held === null || held === document.body) return false;
  return !held.isConnected || (held as HTMLButtonElement).disabled === true;
}

/** Watches the live region's parent; the region must stay mounted for as long as the view lives. */
export function use_screen_focus(region: RefObject<HTMLElement>): void {
  useLayoutEffect(() => {
    const live = region.current;
    const scope = live?.parentElement;
    if (!live || !scope) return;
    // The screen shown when the view starts is the baseline: the page's load is no change.
    let heading = scope.querySelector('h1');
    let words = heading?.textContent ?? '';
    let held: Element | null = null;
    const remember = (event: FocusEvent) => {
      held = event.target as Element;
    };
    const check = () => {
      const current = scope.querySelector('h1');
      const current_words = current?.textContent ?? '';
      if (current !== heading || current_words !== words) {
        heading = current;
        words = current_words;
        if (current === null) return;
        current.tabIndex = -1;
        current.focus();
        live.textContent = current_words;
        return;
      }
      if (current !== null && lost_focus(held)) {
        current.tabIndex = -1;
        current.focus();
      }
    };
    const observer = new MutationObserver(check);
    observer.observe(scope, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['disabled'] });
    document.addEventListener('focusin', remember);
    return () => {
      observer.disconnect();
      document.removeEventListener('focusin', remember);
    };
  }, [region]);
}
