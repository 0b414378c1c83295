import { useCallback, useLayoutEffect, useRef } from "react";

// The element that had the focus inside an element drawn anew, and that old element.
export interface HeldFocus {
  old: HTMLElement;
  focused: HTMLElement;
}

// The focus goes to the same place in the new element: its descendant at the place the focused
// one had in the old, else the new element itself.
export function samePlace(drawn: HTMLElement, { old, focused }: HeldFocus): void {
  const path: number[] = [];
  for (let e: Element = focused; e !== old && e.parentElement; e = e.parentElement) {
    path.unshift([...e.parentElement.children].indexOf(e));
  }
  let at: Element | undefined = drawn;
  for (const i of path) at = at?.children[i];
  (at instanceof HTMLElement ? at : drawn).focus({ preventScroll: true });
}

// An element drawn as a new element each time `identity` changes: this engine tells assistive
// tools nothing of a name or text changed in place, only of an element added, so a screen reader
// that keeps what it read hears the new one. Put `key` and `ref` on the element. The focus that
// was inside the old element goes over to the new one drawn in the same commit (where `refocus`
// puts it); an element that goes without one in its place keeps nothing for a later one.
export function useDrawnAnew<E extends HTMLElement>(
  identity: string,
  refocus: (drawn: E, held: HeldFocus) => void = samePlace,
): { key: string; ref: (element: E | null) => (() => void) | undefined } {
  const held = useRef<HeldFocus | null>(null);
  const focusIn = useRef(refocus);
  // The new element's ref has run before this, in the same commit.
  useLayoutEffect(() => {
    focusIn.current = refocus;
    held.current = null;
  });
  const ref = useCallback((element: E | null) => {
    if (!element) return;
    const was = held.current;
    held.current = null;
    if (was) focusIn.current(element, was);
    return () => {
      // Read before the old element leaves the page, which takes the focus away with it.
      const focused = document.activeElement;
      held.current = focused instanceof HTMLElement && element.contains(focused) ? { old: element, focused } : null;
    };
  }, []);
  return { key: identity, ref };
}
