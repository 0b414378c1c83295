import { useEffect, useRef, useState } from "react";
import { useDrawnAnew } from "./useDrawnAnew";
import { pageIsShut, whenPageGivenBack } from "./useDialogFocus";

// The element that tells `text`, the `count`th message, as the child of a live region that stays
// in the page. This engine tells a screen reader of an element added only to an object it has
// handed out, and of nothing added while a dialog shuts the page out of the accessible tree: a
// text drawn anew inside the message's own element, which nobody may have read, goes untold. So
// each message is a new element, the region's own child, also one that repeats the text shown (a
// new `count`), and one that came while a dialog held the page is drawn anew once the page is
// back. Put `key` and `ref` on it.
export function useLiveText<E extends HTMLElement>(text: string | null, count: number) {
  const message = `${count}:${text}`;
  const [told, setTold] = useState(0);
  const shown = useRef({ message, text });
  const heard = useRef<string | null>(null);
  useEffect(() => {
    shown.current = { message, text };
    if (!pageIsShut()) heard.current = message;
  }, [message, text]);
  useEffect(
    () =>
      whenPageGivenBack(() => {
        const now = shown.current;
        if (now.text !== null && now.message !== heard.current) setTold((n) => n + 1);
        heard.current = now.message;
      }),
    [],
  );
  return useDrawnAnew<E>(`${told}:${message}`);
}
