// Where the keyboard goes when the screen changes. A new screen is a new top heading (another element,
// or the same one with other words): the focus moves to it and its words are announced once through
// the view's live region, so a keyboard or screen-reader user hears where they are. Within a screen
// the focus stays where the user put it; only when the element that held it goes away (a button
// that is replaced or switched off by what it started) does the focus move to the heading, instead
// of falling to the page body. A switched-off button keeps the focus until the browser takes it off
// at its next rendering step, after the change was observed, so its blur asks again.

import type { RefObject } from 'preact';
import { useLayoutEffect } from 'preact/hooks';

function lost_focus(held: Element | null): boolean {
  const active = document.activeElement;
  if (active !== null && active !== document.body) return false;
  if (held === null || held === document.body) return false;
  return !held.isConnected || (held as HTMLButtonElement).disabled === true;
}

function focus_heading(heading: HTMLElement): void {
  heading.tabIndex = -1;
  heading.focus();
}

export interface ScreenFocusOptions {
  /** The screen shown when the view starts is new too (a window that opens on its one screen). */
  first_screen_is_new?: boolean;
}

/** Watches the live region's parent; the region must stay mounted for as long as the view lives. */
export function use_screen_focus(region: RefObject<HTMLElement>, { first_screen_is_new = false }: ScreenFocusOptions = {}): void {
  useLayoutEffect(() => {
    const live = region.current;
    const scope = live?.parentElement;
    if (!live || !scope) return;
    // Otherwise the screen shown when the view starts is the baseline: the page's load is no change.
    let heading = first_screen_is_new ? null : scope.querySelector('h1');
    let words = heading?.textContent ?? '';
    let held: Element | null = null;
    let settle: ReturnType<typeof setTimeout> | null = null;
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
        focus_heading(current);
        live.textContent = current_words;
        return;
      }
      if (current !== null && lost_focus(held)) focus_heading(current);
    };
    // Focus moved nowhere: once the blur is over, ask whether the element that had it was switched off.
    const blurred = (event: FocusEvent) => {
      if (event.relatedTarget !== null || !scope.contains(event.target as Node)) return;
      if (settle !== null) clearTimeout(settle);
      settle = setTimeout(() => {
        settle = null;
        check();
      }, 0);
    };
    const observer = new MutationObserver(check);
    observer.observe(scope, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['disabled'] });
    document.addEventListener('focusin', remember);
    document.addEventListener('focusout', blurred);
    check();
    return () => {
      observer.disconnect();
      if (settle !== null) clearTimeout(settle);
      document.removeEventListener('focusin', remember);
      document.removeEventListener('focusout', blurred);
    };
  }, [region, first_screen_is_new]);
}
