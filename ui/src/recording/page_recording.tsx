// The main page's recording services: the readiness store and the live dictation paste queue over
// the core, and the workspace piece that runs them while a user is signed in.
import { useEffect } from "react";
import { invoke, listen } from "../lib/bridge";
import { useStore } from "../lib/store";
import { platformOf } from "../lib/platform";
import { forwardLog } from "../cloud/redact";
import { scribe } from "../notes/page_pipeline";
import { companion, settings } from "../stores/page_stores";
import { workspaceRecording } from "../home/workspace_recording";
import { noteRecordedTranscript } from "./microphone_verified";
import { createRealtimePasteQueue, mountLiveSessionListeners } from "./paste_queue";
import { createReadinessStore } from "./readiness_store";
import { PermissionSetupPanel } from "./PermissionSetupPanel";

const call = <T,>(command: string, args?: Record<string, unknown>) => invoke<T>(command, args ?? {});
const privacyOn = () => settings.getSetting("privacy_mode_enabled") === true;

export const readiness = createReadinessStore({
  invoke: call,
  listen: (event, handler) => listen(event, (m) => handler(m.payload as never)),
  isMac: () => platformOf(navigator.userAgent) === "macos",
  refreshSettings: () => settings.refreshSettings(),
});

export const pasteQueue = createRealtimePasteQueue({
  invoke: call,
  operationCheck: (context) => scribe.operationCheck(context),
  log: (level, message) => void forwardLog(level, message),
});

// Emptied by the page root on every change of user or of privacy mode.
export const resetLivePasteQueue = () => void pasteQueue.clearQueue();

// Lives as long as the workspace of a user: checks readiness (and prepares a speech model once when
// none is ready), re-checks on every focus of the window, and listens to the live dictation sessions.
export function RecordingServices({ user }: { user: { uid: string } }) {
  const uid = user.uid;
  useEffect(() => {
    let live = true;
    void readiness.refresh().then(() => {
      const s = readiness.store.get();
      if (live && !s.modelReady && !s.preparationAttempted) void readiness.prepare();
    });
    const onFocus = () => void readiness.refresh();
    // A recording whose words came through proves the microphone.
    const stopWatching = companion.store.subscribe(() => noteRecordedTranscript(companion.store.get().snapshot?.transcript));
    const stopWatchingHome = workspaceRecording.store.subscribe(() => noteRecordedTranscript(workspaceRecording.store.get().transcript));
    window.addEventListener("focus", onFocus);
    const stopListening = mountLiveSessionListeners({
      listen: (event, handler) => listen(event, (m) => handler(m.payload as never)),
      invoke: call,
      queue: pasteQueue,
      operationCheck: (context) => scribe.operationCheck(context),
      privacyModeEnabled: privacyOn,
      pipeline: scribe,
    });
    return () => {
      live = false;
      window.removeEventListener("focus", onFocus);
      stopWatching();
      stopWatchingHome();
      stopListening();
    };
  }, [uid]);
  return null;
}

// The content of the workspace's "Set up Quillharbor" dialog.
export function SetupPanel({ onClose }: { onClose(): void }) {
  return <PermissionSetupPanel readiness={readiness} invoke={call} onClose={onClose} />;
}

// The frame's row for a failed readiness check or model preparation, while no model is ready.
export function ReadinessError() {
  const error = useStore(readiness.store, (s) => (s.modelReady ? null : s.error));
  const preparing = useStore(readiness.store, (s) => s.preparing);
  if (!error) return null;
  return (
    <div className="notice-row readiness-error" role="alert">
      <p>{error}</p>
      <button type="button" className="secondary-button" disabled={preparing} onClick={() => void readiness.prepare()}>
        Retry preparation
      </button>
    </div>
  );
}
