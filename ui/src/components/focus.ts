// Where the keyboard's focus may go, and where it lands when the control that had it goes away.

const FOCUSABLE = "button, input, select, textarea, a[href], [tabindex]";

// Tab in either direction. The web view sends Shift+Tab with the key "Unidentified"; its code and
// key code still name the Tab key.
export function isTabKey(event: { key: string; code: string; keyCode: number }): boolean {
  return event.key === "Tab" || event.code === "Tab" || event.keyCode === 9;
}

// Drawn, enabled and not made inert: a control that the keyboard can reach.
export function canTakeFocus(e: Element): e is HTMLElement {
  if (!(e instanceof HTMLElement) || !e.isConnected || e.closest("[inert]")) return false;
  if ((e as HTMLButtonElement).disabled) return false;
  // Visibility is inherited, display is not: an ancestor left out of the layout hides it too.
  if (getComputedStyle(e).visibility === "hidden") return false;
  for (let n: Element | null = e; n; n = n.parentElement) {
    if ((n as HTMLElement).hidden || getComputedStyle(n).display === "none") return false;
  }
  return true;
}

// The controls inside `root` that Tab goes through, in document order.
export function tabStops(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((e) => e.tabIndex >= 0 && canTakeFocus(e));
}

// The first of these places that can take the focus: the element itself when it is focusable,
// else its first Tab stop. A dialog whose opener is gone hands the focus here.
export function firstPlace(selectors: readonly string[]): HTMLElement | null {
  for (const css of selectors) {
    const e = document.querySelector(css);
    if (!e) continue;
    if (e.matches(FOCUSABLE) && canTakeFocus(e)) return e;
    const inside = tabStops(e)[0];
    if (inside) return inside;
  }
  return null;
}

// Scrolls `container` by the least that brings the whole of `item` into its view.
export function revealIn(container: HTMLElement | null, item: HTMLElement): void {
  if (!container) return;
  const view = container.getBoundingClientRect();
  const box = item.getBoundingClientRect();
  const bottom = view.top + container.clientHeight;
  if (box.top < view.top) container.scrollTop -= view.top - box.top;
  else if (box.bottom > bottom) container.scrollTop += box.bottom - bottom;
}

// The element that took the focus last. A button that is disabled while its action runs loses
// the focus to the body before the action ends.
let lastFocused: Element | null = null;
document.addEventListener("focusin", (event) => {
  lastFocused = event.target as Element;
});

export function focusedOrLast(): Element | null {
  const at = document.activeElement;
  return at && at !== document.body ? at : lastFocused;
}

// On the body, gone, or on a control that has been disabled since it took the focus.
function focusIsLost(): boolean {
  const at = document.activeElement;
  return at === null || at === document.body || !at.isConnected || (at as HTMLButtonElement).disabled === true;
}

// After an action has ended and its result is drawn: when the focus has fallen to the body, it
// goes back to the control that started the action; when that is gone or disabled, to the message
// banner when it reports the result (`reported`), else to the control before the starter. A focus
// the user has moved meanwhile stays, and so does one that a newer action (`due` false) now owns.
export function landFocus(
  starter: Element | null,
  { reported = true, due = () => true }: { reported?: boolean; due?: () => boolean } = {},
): void {
  setTimeout(() => {
    if (!focusIsLost() || !due()) return;
    if (starter && canTakeFocus(starter)) {
      starter.focus();
      return;
    }
    const banner = reported ? document.querySelector<HTMLElement>(".message-banner") : null;
    if (banner && !banner.closest("[inert]")) {
      banner.focus();
      return;
    }
    if (!starter?.isConnected) return;
    const before = tabStops(document).filter((e) => e.compareDocumentPosition(starter) & Node.DOCUMENT_POSITION_FOLLOWING);
    before.pop()?.focus();
  }, 0);
}
