// The setup panel: the permissions recording needs, each with a button that opens the operating
// system's settings page for it; the rows tick themselves off as the store sees the answers change.
import { useEffect, useRef, useState } from "react";
import { Check, Mic } from "lucide-react";
import { BrandMark } from "../main/shell/BrandMark";
import { useStore } from "../lib/store";
import { errorText } from "../lib/bridge";
import { Spinner } from "../settings/controls";
import { useMicrophoneVerified } from "./microphone_verified";
import { isPermissionReady, isRecordingPermissionsReady, type ReadinessState, type ReadinessStore } from "./readiness_store";

export const SETUP_POLL_MS = 1500;
type Key = "microphone" | "accessibility";

const ROWS: { key: Key; title: string; description: string; detail: string }[] = [
  { key: "microphone", title: "Microphone", description: "Hear your voice.", detail: "Microphone access in Privacy & Security." },
  {
    key: "accessibility",
    title: "Insert into other apps",
    description: "Send finished notes straight to your EMR.",
    detail: "Accessibility access in Privacy & Security.",
  },
];

function instruction(key: Key, state: string): string {
  if (state === "restricted") return "Your device administrator controls this permission.";
  return key === "accessibility"
    ? "Turn on Quillharbor. If it’s missing, use + and select Quillharbor in Applications."
    : "Turn on Quillharbor in the settings page that opens.";
}

export function PermissionSetupPanel({
  readiness,
  invoke,
  onClose,
}: {
  readiness: ReadinessStore;
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  onClose: () => void;
}) {
  const state = useStore(readiness.store, (s) => s) as ReadinessState;
  const [opening, setOpening] = useState<Key | null>(null);
  const [lastOpened, setLastOpened] = useState<Key | null>(null);
  const [panelError, setPanelError] = useState<string | null>(null);
  const guard = useRef(false);
  const ready = isRecordingPermissionsReady(state);
  const verified = useMicrophoneVerified();

  // Refreshed at once, on focus, on a change of visibility, and every 1.5 s while visible.
  useEffect(() => {
    const refresh = () => void readiness.refresh();
    refresh();
    const timer = setInterval(() => {
      if (document.visibilityState !== "hidden") refresh();
    }, SETUP_POLL_MS);
    window.addEventListener("focus", refresh);
    document.addEventListener("visibilitychange", refresh);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", refresh);
      document.removeEventListener("visibilitychange", refresh);
    };
  }, [readiness]);

  async function open(key: Key) {
    if (guard.current) return;
    guard.current = true;
    setOpening(key);
    setLastOpened(key);
    setPanelError(null);
    localStorage.setItem("quillharbor-resume-permissions", "true");
    try {
      if (key === "microphone") {
        if (readiness.store.get().microphone === "not_determined") await invoke("request_microphone_permission");
        await invoke("open_microphone_settings");
      } else {
        await invoke("open_accessibility_settings");
      }
      await readiness.refresh();
    } catch (error) {
      setPanelError(typeof error === "string" ? errorText(error) : "Couldn’t open system settings. Try the button again.");
    } finally {
      guard.current = false;
      setOpening(null);
    }
  }

  const alert = panelError ?? state.permissionError;
  return (
    <div className="permission-setup setup-panel">
      <BrandMark />
      <h1>{ready ? "Permission setup complete." : "A few quick permissions."}</h1>
      <p>
        {ready
          ? verified
            ? "No further app permission prompts are needed. Your recordings show that the microphone works."
            : "No further app permission prompts are needed. Microphone recording has not been verified."
          : "Open each setting and turn on Quillharbor. We’ll check it off automatically."}
      </p>
      {state.microphone === "not_required" && (
        <p className="footnote">
          Your operating system manages microphone access. Check its privacy settings if recording is blocked.{" "}
          <button type="button" className="text-button" disabled={opening !== null} onClick={() => void open("microphone")}>
            Open microphone settings
          </button>
        </p>
      )}
      <div className="permission-rows" aria-live="polite">
        {ROWS.filter((r) => state[r.key] !== "not_required").map((r) => {
          const rowReady = isPermissionReady(state[r.key]);
          const current = lastOpened === r.key && !rowReady;
          return (
            <div key={r.key} className="permission-row" data-key={r.key} aria-current={current ? "step" : undefined}>
              <span className={rowReady ? "permission-icon ready" : "permission-icon"} aria-hidden="true">
                {rowReady ? <Check size={15} /> : <Mic size={15} />}
              </span>
              <div className="permission-text">
                <strong>{r.title}</strong>
                {rowReady && <span className="badge">Allowed</span>}
                <p>{r.description}</p>
                <p className="detail">{r.detail}</p>
                {current && <p className="instruction">{instruction(r.key, state[r.key])}</p>}
              </div>
              <button
                type="button"
                className={rowReady ? "secondary-button" : "primary-button"}
                aria-label={opening === r.key ? `Opening settings for ${r.title}` : `${rowReady ? "Open settings" : "Enable access"} for ${r.title}`}
                disabled={opening !== null}
                onClick={() => void open(r.key)}
              >
                {opening === r.key && <Spinner />}
                {opening === r.key ? "Opening…" : rowReady ? "Open settings" : "Enable access"}
              </button>
            </div>
          );
        })}
      </div>
      {alert && (
        <p role="alert" className="inline-error">
          {alert}{" "}
          {state.permissionError && (
            <button type="button" className="text-button" onClick={() => void readiness.refresh()}>
              Check again
            </button>
          )}
        </p>
      )}
      <button type="button" className="primary-button setup-continue" disabled={!state.checked} onClick={onClose}>
        Continue to Quillharbor →
      </button>
      {!ready && <p className="footnote">You can browse notes now and finish permissions whenever you’re ready.</p>}
    </div>
  );
}
