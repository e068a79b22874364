// A button that is disabled while its action runs loses the keyboard focus to the page body. The
// hook remembers that the element held the focus when it became disabled and, once it is enabled
// again with the focus still nowhere, gives it back: after "Start recording" the focus is on the
// same button, now "Finish recording".
import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";

const nowhere = () => document.activeElement === null || document.activeElement === document.body;

export function useKeepFocus(ref: RefObject<HTMLElement | null>, disabled: boolean): void {
  const held = useRef(false);
  // Before the browser drops the focus of a disabled element, note that this one had it.
  useLayoutEffect(() => {
    if (disabled) return;
    const el = ref.current;
    if (!el) return;
    const focused = () => {
      held.current = true;
    };
    const blurred = () => {
      // A blur towards another control is the user's: forget. A blur because the element is being
      // disabled leaves the focus nowhere: keep.
      queueMicrotask(() => {
        if (!nowhere()) held.current = false;
      });
    };
    if (document.activeElement === el) held.current = true;
    el.addEventListener("focus", focused);
    el.addEventListener("blur", blurred);
    return () => {
      el.removeEventListener("focus", focused);
      el.removeEventListener("blur", blurred);
    };
  }, [ref, disabled]);
  useEffect(() => {
    if (disabled || !held.current) return;
    if (nowhere()) ref.current?.focus();
  }, [ref, disabled]);
}
