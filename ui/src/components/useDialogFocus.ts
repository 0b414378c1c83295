import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { canTakeFocus, firstPlace, focusedOrLast, isTabKey, tabStops } from "./focus";

// The dialogs open now, the newest last: only the newest answers the keys.
const openDialogs: HTMLElement[] = [];

// The elements made inert behind the newest dialog.
let madeInert: Element[] = [];

// Everything beside the newest dialog, at each level up to the body, takes no focus, no key and no
// click while it is open, also what is added there meanwhile; with no dialog left the page is
// given back.
// A dialog taken out of the page keeps it shut until its hook has run, which then places the focus.
const watcher =
  typeof MutationObserver === "undefined"
    ? null
    : new MutationObserver(() => {
        if (openDialogs[openDialogs.length - 1]?.isConnected !== false) shutOutPage();
      });

// Called when the last dialog has closed and the page behind it is given back.
const givenBack = new Set<() => void>();

// Whether a dialog holds the page now, which is then out of the accessible tree.
export function pageIsShut(): boolean {
  return madeInert.length > 0;
}

// Calls `listener` each time the page behind the last open dialog is given back; the answer ends it.
export function whenPageGivenBack(listener: () => void): () => void {
  givenBack.add(listener);
  return () => givenBack.delete(listener);
}

function shutOutPage(): void {
  watcher?.disconnect();
  const wasShut = madeInert.length > 0;
  for (const e of madeInert) e.removeAttribute("inert");
  madeInert = [];
  const top = openDialogs[openDialogs.length - 1];
  if (!top && wasShut) for (const listener of givenBack) listener();
  for (let layer: Element | null = top ?? null; layer && layer !== document.body; layer = layer.parentElement) {
    for (const sibling of layer.parentElement?.children ?? []) {
      if (sibling !== layer && !sibling.hasAttribute("inert")) {
        sibling.setAttribute("inert", "");
        madeInert.push(sibling);
      }
    }
    if (layer.parentElement) watcher?.observe(layer.parentElement, { childList: true });
  }
}

// A modal dialog driven by the keyboard: when it opens the focus moves to its first control
// (unless one of its controls took it already) and the page behind it is made inert, Tab and
// Shift+Tab go round its controls, Escape calls `onEscape`, and when it closes the focus goes back
// to the control that had it before, or, when that is gone or disabled, to the first of `landing`
// (places of the page, by selector) that can take it. The answer, called before the dialog
// closes, sends the focus to `landing` whatever opened it: a dialog that made something new hands
// the focus to it.
export function useDialogFocus(
  ref: RefObject<HTMLElement | null>,
  onEscape: () => void,
  landing: readonly string[],
): () => void {
  // Read while rendering, before a control of the dialog takes the focus as it is mounted.
  const [opener] = useState(focusedOrLast);
  const escape = useRef(onEscape);
  const places = useRef(landing);
  const toLanding = useRef(false);
  useLayoutEffect(() => {
    escape.current = onEscape;
    places.current = landing;
  });

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    openDialogs.push(dialog);
    shutOutPage();
    if (!dialog.contains(document.activeElement)) tabStops(dialog)[0]?.focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (openDialogs[openDialogs.length - 1] !== dialog || event.defaultPrevented) return;
      // An Escape that ends an input method's composition belongs to the field.
      if (event.key === "Escape" && !event.isComposing) {
        event.preventDefault();
        escape.current();
      } else if (isTabKey(event)) {
        event.preventDefault();
        moveRound(dialog, event.shiftKey);
      }
    };
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("keydown", onKeyDown);
      openDialogs.splice(openDialogs.indexOf(dialog), 1);
      shutOutPage();
      // The dialog's controls are gone by now: the focus is on the body unless it was moved out.
      const at = document.activeElement;
      if (at && at !== document.body && at.isConnected) return;
      const back = !toLanding.current && opener && canTakeFocus(opener) ? opener : null;
      (back ?? firstPlace(places.current))?.focus();
    };
  }, [ref, opener]);
  return useCallback(() => {
    toLanding.current = true;
  }, []);
}

// The next control of the dialog (the previous one with Shift), past the last to the first and
// before the first to the last; a focus outside the dialog's controls is brought to its first or
// last. Every step is made here, so the way the web view names the key does not matter.
function moveRound(dialog: HTMLElement, back: boolean): void {
  const list = tabStops(dialog);
  if (list.length === 0) return;
  const at = list.indexOf(document.activeElement as HTMLElement);
  const next = at < 0 ? (back ? list.length - 1 : 0) : (at + (back ? list.length - 1 : 1)) % list.length;
  list[next].focus();
}
