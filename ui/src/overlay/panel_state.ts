// What the recording controls and the pill show for a companion snapshot: the panel's values, the
// primary button, the status title and detail, the transcript placeholder and the pill's indicator.
import type { CompanionSnapshot } from "../stores/companion_store";

export interface PanelInputs {
  snapshot: CompanionSnapshot | null;
  // The shown error: the EMR error, else the mirror's error, else the capture and output errors.
  error: string | null;
  practice: boolean;
}

const BUSY = new Set(["starting", "transcribing", "generating"]);
const DONE = new Set(["finished", "inserted", "sent", "copied"]);

export function shownError(emrError: string | null, mirrorError: string | null, snapshot: CompanionSnapshot | null): string | null {
  return emrError || mirrorError || snapshot?.captureError || snapshot?.outputError || null;
}

export function aiScribeOn(snapshot: CompanionSnapshot | null): boolean {
  const v = snapshot?.settings?.ai_scribe_enabled;
  return v === true || v === undefined || v === null;
}

export function panelValues({ snapshot, error }: PanelInputs) {
  const phase = snapshot?.phase ?? "idle";
  const recording = phase === "recording";
  const paused = phase === "paused";
  const busy = BUSY.has(phase);
  const active = recording || paused || busy;
  const setupNeeded = !active && snapshot?.recordingReady === false;
  const onClipboard = Boolean(snapshot?.clipboardReady) || phase === "copied";
  const problem = error || (setupNeeded ? snapshot?.setupMessage || null : null);
  const buttonProblem = (onClipboard ? null : error) || (setupNeeded ? snapshot?.setupMessage || null : null);
  const complete = !active && (Boolean(snapshot?.clipboardReady) || DONE.has(phase));
  return { phase, recording, paused, busy, active, setupNeeded, onClipboard, problem, buttonProblem, complete };
}

export type PrimaryAction = "none" | "finish" | "home" | "record";
export interface PrimaryButton {
  action: PrimaryAction;
  label: string;
  name: string;
  spinner: boolean;
}

// Each accessible name begins with (or is) the visible label, so that a user who says what they
// see reaches the button.
export function primaryButton(inputs: PanelInputs): PrimaryButton {
  const v = panelValues(inputs);
  const complete = statusRow(inputs).complete;
  if (v.busy) {
    return v.phase === "starting"
      ? { action: "none", label: "Starting…", name: "Starting recording", spinner: true }
      : { action: "none", label: "Finishing…", name: "Finishing recording", spinner: true };
  }
  if (v.recording || v.paused) return { action: "finish", label: "Finish", name: "Finish recording", spinner: false };
  if (v.setupNeeded) return { action: "home", label: "Open setup", name: "Open setup for recording", spinner: false };
  if (v.buttonProblem) {
    return { action: "record", label: "Try again", name: complete ? "Try again: new recording" : "Try again: start recording", spinner: false };
  }
  if (complete) return { action: "record", label: "New recording", name: "New recording", spinner: false };
  return { action: "record", label: "Record", name: "Record: start recording", spinner: false };
}

export interface StatusRow {
  title: string;
  detail: string;
  complete: boolean;
  problemRow: boolean;
}

// The status title and detail, first match wins; `complete` is false on the problem row.
export function statusRow(inputs: PanelInputs): StatusRow {
  const { snapshot, practice } = inputs;
  const v = panelValues(inputs);
  const row = (title: string, detail: string, problemRow = false): StatusRow => ({
    title,
    detail,
    complete: problemRow ? false : v.complete,
    problemRow,
  });
  if (!v.active && v.onClipboard) return row("Copied to clipboard", "Paste into your text field.");
  if (v.problem) return row("Needs attention", v.problem, true);
  if (practice && v.complete) return row("Practice complete", "Nothing was saved or inserted. Try again anytime.");
  switch (v.phase) {
    case "inserted":
      return row(aiScribeOn(snapshot) ? "Note inserted" : "Text inserted", "Ready for your next recording.");
    case "sent":
      return row("Sent to your app", "Check your text field.");
    case "finished":
      return row("Recording complete", snapshot?.transcript ? "Your transcript is available above." : "Ready for your next recording.");
    case "paused":
      return row("Paused", "Resume this visit, or finish with what you have.");
    case "starting":
      return row("Starting…", "Opening your microphone…");
    case "generating":
      return row("Preparing your note…", "Your recording has finished.");
    case "transcribing":
      return row("Transcribing…", "Finishing your transcript.");
    case "unavailable":
      return row("Recording unavailable", "Check your microphone and try again.");
    case "recording": {
      let detail = "Finish when you’re ready to insert your result.";
      if (snapshot?.previewError) detail = "Live preview delayed. Your audio will be transcribed on Finish.";
      else if (practice) detail = "Practice only. Pause or finish whenever you’re ready.";
      else if (aiScribeOn(snapshot) && snapshot?.settings?.system_audio_enabled === true && !snapshot?.systemAudio) {
        detail = "Microphone only. Call audio could not start.";
      }
      return row("Recording", detail);
    }
  }
  return row("Ready when you are", practice ? "Try the controls below." : "Click your text field, then record.");
}

export function transcriptPlaceholder(inputs: PanelInputs): string {
  const v = panelValues(inputs);
  const complete = statusRow(inputs).complete;
  if (inputs.practice) {
    if (v.recording) return "Listening… (practice only)";
    if (v.paused) return "Paused · resume when you’re ready.";
    if (complete) return "Practice complete.";
    return "Your transcript will appear here.";
  }
  if (v.paused) return "Paused · resume when you’re ready.";
  if (v.recording) return "Listening…";
  if (v.phase === "starting") return "Opening microphone…";
  if (v.phase === "transcribing" || v.phase === "generating") return "Finishing your transcript…";
  if (complete) return "Recording complete.";
  return "Your transcript will appear here.";
}

export type PillIndicator = "level" | "ready" | "alert" | "pause" | "spinner" | "rest";

export function pillIndicator(snapshot: CompanionSnapshot | null, error: string | null): PillIndicator {
  const phase = snapshot?.phase ?? "idle";
  if (phase === "recording") return "level";
  if (snapshot?.clipboardReady || phase === "copied") return "ready";
  if (error) return "alert";
  if (phase === "paused") return "pause";
  if (BUSY.has(phase)) return "spinner";
  return "rest";
}

export function pillLabel(snapshot: CompanionSnapshot | null): string {
  const phase = snapshot?.phase;
  return phase && phase !== "idle" ? `Quillharbor Overlay · ${phase}` : "Quillharbor Overlay";
}

