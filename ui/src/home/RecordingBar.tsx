// The frame's recording pieces: "New recording" in the top bar and the recording dock at the
// bottom of the workspace (live dot, status, microphone, call audio, "Finish").
import { Mic, Plus, Square } from "lucide-react";
import { useStore } from "../lib/store";
import type { WorkspacePageProps } from "../main/page_props";
import { readiness } from "../recording/page_recording";
import { isRecordingPermissionsReady } from "../recording/readiness_store";
import { companion, settings } from "../stores/page_stores";
import { clock, finishRecording, startRecording, useRecordingView, type RecordingView } from "./recording_controls";

export function NewRecordingButton({ user, setNotice, openSetup, navigate }: WorkspacePageProps) {
  const v = useRecordingView();
  return (
    <button
      type="button"
      className="primary-button new-recording"
      disabled={v.busy || !v.accountReady}
      onClick={(e) => {
        if (e.detail > 1) return;
        void startRecording({ uid: user.uid, setNotice, openSetup, showHome: () => navigate("home") });
      }}
    >
      <Plus size={14} aria-hidden="true" /> New recording
    </button>
  );
}

// The dock's status text.
export function dockStatus(v: RecordingView, prep: { preparing: boolean; progress: number; modelReady: boolean }): string {
  if (v.paused) return `Paused · ${clock(v.elapsed)}`;
  if (v.recording) return clock(v.elapsed);
  if (v.preparing) return "Preparing your note…";
  if (prep.preparing) return `Getting recording ready · ${prep.progress}%`;
  if (prep.modelReady) return "Ready when you are";
  return "Recording preparation needed";
}

// The status beside Home's title: "Ready" only when the readiness store says a recording can start.
export function homeStatus(
  v: RecordingView,
  prep: { checked: boolean; preparing: boolean; modelReady: boolean; microphone: string; accessibility: string },
): string {
  if (v.paused) return "Paused";
  if (v.recording) return "Recording";
  if (v.preparing) return "Preparing…";
  if (v.complete) return "Complete";
  if (!prep.checked) return "Checking…";
  if (prep.preparing) return "Getting ready…";
  return prep.modelReady && isRecordingPermissionsReady(prep) ? "Ready" : "Setup needed";
}

// The dock's call-audio text, when call audio is turned on in AI Scribe mode. "Call audio on" only
// while the capture really receives call audio.
export function dockCallAudio(
  v: Pick<RecordingView, "recording" | "paused">,
  systemAudio: boolean | undefined,
  prep: { callAudioSupported: boolean; mac: boolean },
): string | null {
  if (v.paused) return "Call audio paused";
  if (v.recording) return systemAudio ? "Call audio on" : "Call audio unavailable";
  if (prep.callAudioSupported) return "Call audio enabled";
  if (prep.mac) return "Requires macOS 14.2+";
  return "Call audio unavailable";
}

export function dockMicrophone(recording: boolean, active: string | null | undefined, setting: unknown): string {
  if (recording && active) return active;
  if (typeof setting === "string" && setting !== "" && setting.toLowerCase() !== "default") return setting;
  return "System default microphone";
}

export function RecordingDock() {
  const v = useRecordingView();
  const snapshot = useStore(companion.store, (s) => s.snapshot);
  const prep = useStore(readiness.store, (s) => s);
  const s = useStore(settings.store, (st) => st.settings);
  const live = v.recording && !v.paused;
  const callAudio =
    s?.ai_scribe_enabled !== false && s?.system_audio_enabled === true ? dockCallAudio(v, snapshot?.systemAudio, prep) : null;
  return (
    <div className="recording-dock" role="region" aria-label="Recording status">
      <span className={live ? "live-dot on" : v.recording ? "live-dot held" : "live-dot"} aria-hidden="true" />
      <span className="dock-status" role="status">
        {dockStatus(v, prep)}
      </span>
      <span className="dock-microphone" title="Microphone">
        <Mic size={13} aria-hidden="true" /> {dockMicrophone(v.recording, snapshot?.activeMicrophone, s?.selected_microphone)}
      </span>
      {callAudio && <span className="dock-call-audio">{callAudio}</span>}
      <button
        type="button"
        className="secondary-button dock-finish"
        disabled={!v.recording || v.pending || v.preparing}
        onClick={() => void finishRecording()}
      >
        <Square size={12} aria-hidden="true" /> Finish
      </button>
    </div>
  );
}
