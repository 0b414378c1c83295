import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";

const FOCUSABLE = "button, input, select, textarea, a[href], [tabindex]";

// The dialogs open now, the newest last: only the newest answers the keys.
const openDialogs: HTMLElement[] = [];

// The element that took the focus last. A button that is disabled while its action runs (预览整理)
// loses the focus before the dialog that the action opens appears; the dialog returns it there.
let lastFocused: Element | null = null;
document.addEventListener("focusin", (event) => {
  lastFocused = event.target as Element;
});

function focusedOrLast(): Element | null {
  const at = document.activeElement;
  return at && at !== document.body ? at : lastFocused;
}

// A modal dialog driven by the keyboard: when it opens the focus moves to its first control
// (unless one of its controls took it already), Tab and Shift+Tab go round its controls, Escape
// calls `onEscape`, and when it closes the focus goes back to the control that had it before.
export function useDialogFocus(ref: RefObject<HTMLElement | null>, onEscape: () => void): void {
  // Read while rendering, before a control of the dialog takes the focus as it is mounted.
  const [opener] = useState(focusedOrLast);
  const escape = useRef(onEscape);
  useLayoutEffect(() => {
    escape.current = onEscape;
  });

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    openDialogs.push(dialog);
    if (!dialog.contains(document.activeElement)) controls(dialog)[0]?.focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (openDialogs[openDialogs.length - 1] !== dialog || event.defaultPrevented) return;
      // An Escape that ends an input method's composition belongs to the field.
      if (event.key === "Escape" && !event.isComposing) {
        event.preventDefault();
        escape.current();
      } else if (event.key === "Tab") {
        keepTabInside(dialog, event);
      }
    };
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("keydown", onKeyDown);
      openDialogs.splice(openDialogs.indexOf(dialog), 1);
      if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
    };
  }, [ref, opener]);
}

function controls(dialog: HTMLElement): HTMLElement[] {
  return [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (e) => e.tabIndex >= 0 && !(e as HTMLButtonElement).disabled,
  );
}

// Tab past the last control goes to the first, Shift+Tab before the first to the last; a focus
// outside the dialog is brought back in.
function keepTabInside(dialog: HTMLElement, event: KeyboardEvent): void {
  const list = controls(dialog);
  const at = document.activeElement;
  const first = list[0];
  const last = list[list.length - 1];
  let target: HTMLElement | undefined;
  if (!first) target = undefined;
  else if (!dialog.contains(at)) target = event.shiftKey ? last : first;
  else if (event.shiftKey && at === first) target = last;
  else if (!event.shiftKey && at === last) target = first;
  else if (!list.includes(at as HTMLElement)) target = first;
  else return;
  event.preventDefault();
  target?.focus();
}
