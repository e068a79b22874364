// The walkthrough: three steps in which a new user practises the recording controls. Nothing of
// the practice is saved; only "Enable call audio" changes a setting.
import { useEffect, useRef, useState } from "react";
import { Check, Phone } from "lucide-react";
import logo from "../assets/quillharbor-mark.png";
import { errorText, invoke, listen } from "../lib/bridge";
import { onMacOS } from "../lib/platform";
import { useStore } from "../lib/store";
import type { PanelProps } from "../main/page_props";
import { withTimeout } from "../lib/with_timeout";
import { settings } from "../stores/page_stores";
import { readiness } from "../recording/page_recording";
import { ControlsPanel, type EmrView, type PanelHandlers } from "../overlay/ControlsPanel";
import { LevelMeter } from "../recording/LevelMeter";
import { IDLE_PRACTICE, meterLevel, practiceSnapshot, practiceStep, shortcutAction, shortcutText, type Practice, type PracticeAction } from "./practice";

const TITLES = ["Click a field. Speak. Finish.", "Pause without ending the visit.", "Add call audio when you need it."];
const PREVIEW_ERROR = "Microphone preview unavailable. Showing a simulated meter; the practice controls still work.";
const LAST = 2;
const NO_EMR: EmrView = { pulling: false, pushing: false, pulledLabel: null };


export function WalkthroughPanel({ onClose }: PanelProps) {
  const all = useStore(settings.store, (s) => s.settings ?? {});
  const [step, setStep] = useState(0);
  const [controlsOpen, setControlsOpen] = useState(true);
  const [practice, setPractice] = useState<Practice>(IDLE_PRACTICE);
  const [previewError, setPreviewError] = useState<string | null>(null);
  const [mode, setMode] = useState(all.ai_scribe_enabled !== false);
  const [microphone, setMicrophone] = useState(() =>
    typeof all.selected_microphone === "string" && all.selected_microphone ? all.selected_microphone : "default",
  );
  const [levels, setLevels] = useState<{ levels: number[]; at: number } | null>(null);
  const [now, setNow] = useState(() => performance.now());
  const [callSupported, setCallSupported] = useState<boolean | null>(null);
  const [enabling, setEnabling] = useState(false);
  const [enabled, setEnabled] = useState(false);
  const [callError, setCallError] = useState<string | null>(null);
  const live = useRef(true);
  const pill = useRef<HTMLButtonElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const keep = useRef<HTMLDivElement>(null);
  const practiceRef = useRef(practice);
  practiceRef.current = practice;
  const stepRef = useRef(step);
  stepRef.current = step;

  const act = (action: PracticeAction) => setPractice((p) => practiceStep(p, action, performance.now()));
  const practising = practice.phase === "recording" && step < LAST;

  // (The workspace tells the core that the user rehearses while this panel is open.)
  useEffect(() => {
    live.current = true;
    invoke<boolean>("is_system_audio_available").then((a) => live.current && setCallSupported(a), () => live.current && setCallSupported(false));
    return () => {
      live.current = false;
    };
  }, []);

  useEffect(() => {
    const hidden = () => document.hidden && act("pause");
    document.addEventListener("visibilitychange", hidden);
    let on = true;
    let off: (() => void) | undefined;
    listen("walkthrough-shortcut", () => {
      if (stepRef.current === LAST || document.hidden) return;
      act(shortcutAction(practiceRef.current.phase));
    }).then((u) => (on ? (off = u) : u()), () => undefined);
    return () => {
      on = false;
      off?.();
      document.removeEventListener("visibilitychange", hidden);
    };
  }, []);

  useEffect(() => {
    if (!practising) return;
    const t = setInterval(() => {
      act("tick");
      setNow(performance.now());
    }, 200);
    return () => clearInterval(t);
  }, [practising]);

  // The microphone preview of one practice stretch, under its own id.
  useEffect(() => {
    if (!practising) return;
    const previewId = crypto.randomUUID();
    let active = true;
    let started = false;
    let off: (() => void) | undefined;
    listen<{ previewId: string; levels: number[] }>("mic-preview-level", (m) => {
      if (m.payload?.previewId === previewId) setLevels({ levels: m.payload.levels, at: performance.now() });
    }).then((u) => (active ? (off = u) : u()), () => undefined);
    withTimeout(invoke("start_mic_level_preview", { previewId, deviceName: microphone }), 5000, "Microphone preview timed out").then(
      () => {
        started = true;
        if (!active) invoke("stop_mic_level_preview", { previewId }).catch(() => undefined);
      },
      () => {
        invoke("stop_mic_level_preview", { previewId }).catch(() => undefined);
        if (active) setPreviewError(PREVIEW_ERROR);
      },
    );
    return () => {
      active = false;
      off?.();
      if (started) invoke("stop_mic_level_preview", { previewId }).catch(() => undefined);
    };
  }, [practising, step, microphone]);

  const go = (next: number) => {
    setPractice(IDLE_PRACTICE);
    setPreviewError(null);
    setControlsOpen(true);
    setStep(next);
    body.current?.scrollTo?.(0, 0);
  };

  // Call audio goes on through the readiness store, whose texts say why it could not.
  const enable = async () => {
    setEnabling(true);
    setCallError(null);
    try {
      const ok = await withTimeout(readiness.enableCallAudio(), 15000, "Call audio setup is taking too long. Please retry.");
      if (!live.current) return;
      if (ok) setEnabled(true);
      else setCallError(readiness.store.get().permissionError ?? "Call audio could not be enabled.");
    } catch (e) {
      if (live.current) setCallError(errorText(e));
    } finally {
      if (live.current) setEnabling(false);
    }
  };

  const pushToTalk = all.push_to_talk === true;
  const bindings = all.bindings as Record<string, { current_binding?: string }> | undefined;
  const shortcut = shortcutText(bindings?.transcribe?.current_binding, navigator.userAgent.toLowerCase().includes("mac"));
  const fresh = levels && now - levels.at <= 300 ? levels.levels : null;
  const level = meterLevel(practising, previewError !== null, practice.elapsedMs, fresh);
  const snapshot = practiceSnapshot(practice, now, all, mode, microphone);
  const minimise = () => {
    setControlsOpen(false);
    pill.current?.focus();
  };
  // The practice changes only its own values: Home and the menu do nothing here.
  const handlers: PanelHandlers = {
    record: () => act("record"),
    pause: (paused) => act(paused ? "pause" : "resume"),
    finish: () => act("finish"),
    mode: setMode,
    home: () => undefined,
    minimise,
    microphone: setMicrophone,
  };

  return (
    <div
      className="walkthrough-panel"
      onPointerDown={(e) => {
        const target = e.target as Element;
        if (keep.current?.contains(target) || target.closest?.(".practice-pill, .walkthrough-nav")) return;
        setControlsOpen(false);
      }}
      onKeyDown={(e) => {
        // Escape inside the practice controls minimises them; anywhere else it ends the walkthrough.
        if (e.key === "Escape" && controlsOpen && step < LAST && keep.current?.contains(e.target as Node)) {
          e.stopPropagation();
          minimise();
        }
      }}
    >
      <div className="walkthrough-header">
        <span className="brand-wordmark">quillharbor</span>
        <p className="eyebrow">{step + 1} OF 3</p>
        <h1>{TITLES[step]}</h1>
      </div>
      <div className="walkthrough-body" ref={body}>
        <div className="walkthrough-instructions">
          {step === 0 && (
            <ol>
              <li>Click your EMR text field.</li>
              <li>
                {pushToTalk ? "Hold" : "Press"} <strong>{shortcut}</strong> or Record, then speak.
              </li>
              <li>{pushToTalk ? "Release" : "Press again"} or Finish to insert.</li>
            </ol>
          )}
          {step === 1 && <p>Pause holds this visit. Resume continues it, and Finish completes it—even while paused. Click outside the controls to minimize; click the pill to reopen.</p>}
          {step === LAST && <p>For video visits, include the other person’s audio alongside your microphone. Quillharbor captures audio only, never your screen.</p>}
        </div>
        {step < LAST ? (
          <div className="walkthrough-demo">
            <div
              className={controlsOpen ? "practice-controls" : "practice-controls minimised"}
              ref={keep}
              aria-hidden={!controlsOpen}
              inert={!controlsOpen}
            >
              <ControlsPanel snapshot={snapshot} pending={false} error={null} handlers={handlers} emr={NO_EMR} practice />
            </div>
            <button
              type="button"
              ref={pill}
              className="practice-pill"
              aria-label="Practice overlay controls"
              aria-expanded={controlsOpen}
              onClick={() => setControlsOpen(true)}
            >
              <img className="pill-mark" src={logo} alt="" width={20} height={22} draggable={false} />
              <span className="pill-indicator">
                <LevelMeter level={level} recording={practising} />
              </span>
            </button>
            {!controlsOpen && (
              <p className="minimised-note">
                Click the pill to reopen the controls.
                {practising && <br />}
                {practising && "Practice is still recording."}
                {practice.phase === "paused" && <br />}
                {practice.phase === "paused" && "Practice is paused."}
              </p>
            )}
          </div>
        ) : (
          <div className="call-audio-step">
            <Phone size={18} aria-hidden="true" />
            {callSupported === false ? (
              <p>
                {onMacOS()
                  ? "Call audio requires macOS 14.2 or later. You can record with your microphone now."
                  : "Call audio is unavailable on this device. You can record with your microphone now."}
              </p>
            ) : enabled ? (
              <p>
                <Check size={14} aria-hidden="true" /> Call audio is on. Change it anytime in Settings.
              </p>
            ) : (
              <>
                <p>This step enables call audio for your real recordings.</p>
                <button type="button" className="primary-button" disabled={enabling} onClick={() => void enable()}>
                  {enabling ? "Enabling…" : "Enable call audio"}
                </button>
              </>
            )}
          </div>
        )}
        <p role="status" className="walkthrough-feedback">
          {step === LAST ? callError : previewError ?? "Click the pill for controls. Hovering never opens or closes them."}
        </p>
      </div>
      <p className="safety-line">
        {step === LAST ? "Microphone-only recording is always available." : "Practice uses a microphone meter only. No audio, notes, or settings are saved."}
      </p>
      <nav className="walkthrough-nav">
        <button type="button" className="text-button" onClick={onClose}>
          Skip guide
        </button>
        <span className="spacer" />
        <button type="button" className="secondary-button" disabled={step === 0} onClick={() => go(step - 1)}>
          ← Back
        </button>
        <button type="button" className="primary-button" onClick={() => (step === LAST ? onClose() : go(step + 1))}>
          {step === LAST ? "Get started" : "Next →"}
        </button>
      </nav>
    </div>
  );
}
