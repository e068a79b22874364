// The recording-shortcut editor: a click starts a capture, which suspends the global shortcut
// so that the old combination records keys instead of starting a dictation; the capture ends when
// the last key is released (the new combination is saved), on Escape or on a click outside
// (the previous shortcut stays), and when the row goes away. The binding is resumed in every case.
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { invoke } from "../lib/bridge";
import { useNamedValue } from "../lib/NamedValue";
import { pressKey, releaseKey, shortcutKeyName, type Capture, type PlatformKind } from "./shortcut_keys";

export interface ShortcutBinding {
  id: string;
  name: string;
  description: string;
  default_binding: string;
  current_binding: string;
}

// Stores a new shortcut text for the binding (through the settings store); true on success.
export type UpdateBinding = (id: string, binding: string) => Promise<boolean>;

const resume = (id: string) => invoke("resume_binding", { id }).catch(() => undefined);

export function ShortcutEditor({
  binding,
  updateBinding,
  platform,
}: {
  binding: ShortcutBinding;
  updateBinding: UpdateBinding;
  platform: PlatformKind;
}) {
  const [capturing, setCapturing] = useState(false);
  const named = useNamedValue("Change recording shortcut");
  const [capture, setCapture] = useState<Capture>({ held: [], recorded: [] });
  const box = useRef<HTMLDivElement>(null);
  const session = useRef<{ id: string; previous: string } | null>(null);
  const captureRef = useRef(capture);
  captureRef.current = capture;

  // Ends the capture keeping the previous shortcut.
  const cancel = async () => {
    const s = session.current;
    if (!s) return;
    session.current = null;
    setCapturing(false);
    if (s.previous && !(await updateBinding(s.id, s.previous).catch(() => false))) {
      toast.error("Failed to restore original shortcut");
    }
    await resume(s.id);
  };

  const finish = async (combination: string) => {
    const s = session.current;
    if (!s) return;
    session.current = null;
    setCapturing(false);
    let error = "";
    const ok = await updateBinding(s.id, combination).catch((e: unknown) => {
      error = typeof e === "string" ? e : String(e);
      return false;
    });
    await resume(s.id);
    if (ok) return;
    toast.error("Failed to set shortcut: " + error);
    if (s.previous) {
      const restored = await updateBinding(s.id, s.previous).catch(() => false);
      await resume(s.id);
      if (!restored) toast.error("Failed to reset shortcut to original value");
    }
  };

  const start = () => {
    if (session.current) return;
    void invoke("suspend_binding", { id: binding.id }).catch(() => undefined);
    session.current = { id: binding.id, previous: binding.current_binding ?? "" };
    setCapture({ held: [], recorded: [] });
    setCapturing(true);
  };

  useEffect(() => {
    if (!capturing) return;
    // Keys go to the capture only: the page-wide keys (Ctrl+K and the like) listen after it.
    const down = (e: KeyboardEvent) => {
      e.stopPropagation();
      if (e.repeat) return;
      if (e.key === "Escape" || e.code === "Escape") {
        void cancel();
        return;
      }
      e.preventDefault();
      setCapture((c) => pressKey(c, shortcutKeyName(e, platform)));
    };
    const up = (e: KeyboardEvent) => {
      e.stopPropagation();
      e.preventDefault();
      const { capture: next, combination } = releaseKey(captureRef.current, shortcutKeyName(e, platform));
      setCapture(next);
      if (combination) void finish(combination);
    };
    const click = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) void cancel();
    };
    window.addEventListener("keydown", down, true);
    window.addEventListener("keyup", up, true);
    window.addEventListener("mousedown", click);
    return () => {
      window.removeEventListener("keydown", down, true);
      window.removeEventListener("keyup", up, true);
      window.removeEventListener("mousedown", click);
    };
  });

  // Leaving the page in the middle of a capture must not leave the shortcut switched off.
  useEffect(
    () => () => {
      const s = session.current;
      if (s) {
        session.current = null;
        void resume(s.id);
      }
    },
    [],
  );

  return (
    <div className="shortcut-editor" ref={box}>
      {capturing ? (
        <div className="shortcut-capture" role="status">
          {capture.recorded.length > 0 ? capture.recorded.join("+") : "Press keys..."}
        </div>
      ) : (
        <button type="button" aria-labelledby={named.labelledBy} onClick={start}>
          {named.purpose}
          <span id={named.valueId}>{binding.current_binding}</span>
        </button>
      )}
    </div>
  );
}
