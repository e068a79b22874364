// The workspace dialog: a modal container labelled with a text. It takes the keyboard focus when it
// opens, closes on Escape (unless the key comes from an open list) from any control inside and when
// such a control lost the focus to the page body, keeps Tab and Shift+Tab among its own controls,
// and gives the focus back to where it was when it closes.
import { createContext, useEffect, useRef, useState, type ReactNode, type KeyboardEvent } from "react";

// True inside a workspace dialog: a panel that is a dialog of its own elsewhere then shows only its
// content (one dialog, one label, one focus trap).
export const InsideWorkspaceDialog = createContext(false);

const FOCUSABLE = "button, input, select, textarea, a[href], summary, [tabindex='0']";
const LIST_ROLES = ["listbox", "combobox", "menu", "option"];

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !(el as HTMLButtonElement).disabled && !el.hidden && el.getAttribute("aria-hidden") !== "true" && !el.closest("[hidden]"),
  );
}

// The open dialogs in the order they opened. The topmost is the last one that holds no other open
// dialog (a dialog inside another registers first).
const openDialogs: HTMLElement[] = [];
const topmost = () => openDialogs.filter((d) => !openDialogs.some((o) => o !== d && d.contains(o))).at(-1);

// Whether a key event comes from a drop-down list, list box or combo box.
function fromList(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.tagName === "SELECT") return true;
  return LIST_ROLES.some((role) => target.closest(`[role='${role}']`));
}

export function WorkspaceDialog({ label, onClose, children, className, backdropClassName = "dialog-backdrop" }: {
  label: string;
  onClose: () => void;
  children: ReactNode;
  className?: string;
  backdropClassName?: string;
}) {
  const ref = useRef<HTMLDivElement>(null);

  // The element that had the focus, taken while rendering: content that focuses itself on mounting
  // (a password field) has already moved the focus by the time effects run.
  const [before] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));

  useEffect(() => {
    if (!ref.current?.contains(document.activeElement)) ref.current?.focus();
    return () => before?.focus?.();
  }, [before]);

  const onKey = (e: { key: string; shiftKey: boolean; target: EventTarget | null; preventDefault(): void; stopPropagation(): void }) => {
    if (e.key === "Escape") {
      if (fromList(e.target)) return;
      e.preventDefault();
      e.stopPropagation();
      onClose();
      return;
    }
    if (e.key !== "Tab" || !ref.current) return;
    e.preventDefault();
    const items = focusables(ref.current);
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
    items[next].focus();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => onKey(e);

  // A control inside that is disabled or removed while it has the focus leaves the focus on the page
  // body: the keys still belong to the topmost dialog (Escape closes it, Tab comes back inside).
  const latest = useRef(onKey);
  latest.current = onKey;
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    openDialogs.push(el);
    const fromNowhere = (e: globalThis.KeyboardEvent) => {
      const nowhere = e.target === document.body || e.target === document.documentElement || e.target === document;
      if (nowhere && topmost() === el) latest.current(e);
    };
    // A control that goes away with the focus (a button replaced by another) gives it to the dialog.
    const dropped = (e: FocusEvent) => {
      if (e.relatedTarget !== null) return;
      queueMicrotask(() => {
        if (el.isConnected && (document.activeElement === null || document.activeElement === document.body)) el.focus();
      });
    };
    el.addEventListener("focusout", dropped);
    window.addEventListener("keydown", fromNowhere);
    return () => {
      el.removeEventListener("focusout", dropped);
      window.removeEventListener("keydown", fromNowhere);
      openDialogs.splice(openDialogs.indexOf(el), 1);
    };
  }, []);

  return (
    <div className={backdropClassName}>
      <div
        ref={ref}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        className={className ? `workspace-dialog ${className}` : "workspace-dialog"}
        onKeyDown={onKeyDown}
      >
        <InsideWorkspaceDialog.Provider value={true}>{children}</InsideWorkspaceDialog.Provider>
      </div>
    </div>
  );
}
