// The main window's recording controls, shared by Home's recording card, the top bar's "New
// recording" and the recording dock: what the companion snapshot says about the visit, and the
// start, finish and pause steps.
import { createStore, failureText, useStore } from "../lib/store";
import { withTimeout } from "../lib/with_timeout";
import { auth } from "../stores/account";
import { isVisitActive } from "../stores/companion_store";
import { companion } from "../stores/page_stores";
import { closeOpenNote, workspaceState } from "../stores/workspace";
import { DISCARD_QUESTION } from "../main/shell/routing";
import { isPermissionReady } from "../recording/readiness_store";
import { readiness } from "../recording/page_recording";
import { workspaceRecording } from "./workspace_recording";

export const SETUP_TOO_SLOW = "Recording setup is taking too long. Please try again.";
export const GETTING_READY = "Getting recording ready. You can browse your notes while this finishes.";
const READINESS_LIMIT_MS = 15000;

// A start under way (between the click and the core's answer), one for the page.
const starting = createStore<{ on: boolean }>({ on: false });

const FINISHED = ["finished", "inserted", "sent", "copied"];

export interface RecordingView {
  recording: boolean;
  paused: boolean;
  preparing: boolean;
  busy: boolean;
  complete: boolean;
  pending: boolean;
  accountReady: boolean;
  elapsed: number;
}

export function useRecordingView(): RecordingView {
  const snapshot = useStore(companion.store, (s) => s.snapshot);
  const pending = useStore(companion.store, (s) => s.pending);
  const isStarting = useStore(starting, (s) => s.on);
  const accountReady = useStore(auth.store, (s) => s.isAuthenticated);
  const phase = snapshot?.phase ?? "idle";
  const busy = isStarting || isVisitActive(snapshot);
  return {
    recording: phase === "recording" || phase === "paused",
    paused: phase === "paused",
    preparing: isStarting || ["starting", "transcribing", "generating"].includes(phase),
    busy,
    complete: !busy && FINISHED.includes(phase),
    pending,
    accountReady,
    // Idle, nothing is being recorded: the clock starts from zero, never from the last recording
    // (which may be another user's).
    elapsed: phase === "idle" ? 0 : Number(snapshot?.elapsed ?? 0),
  };
}

const two = (n: number) => String(Math.max(0, Math.floor(n))).padStart(2, "0");
// Elapsed seconds as two-digit minutes and seconds.
export const clock = (seconds: number) => `${two(seconds / 60)}:${two(seconds % 60)}`;

export interface StartContext {
  uid: string;
  setNotice(text: string | null): void;
  openSetup(): void;
  showHome(): void;
}

// Starts a recording of the main window (Home's primary button, the top bar's "New recording").
export async function startRecording(ctx: StartContext): Promise<void> {
  const c = companion.store.get();
  if (!auth.store.get().isAuthenticated || starting.get().on || isVisitActive(c.snapshot) || c.pending) return;
  if (workspaceState.get().unsavedEdits && !window.confirm(DISCARD_QUESTION)) return;
  starting.set({ on: true });
  workspaceState.set({ unsavedEdits: false });
  ctx.setNotice(null);
  try {
    await withTimeout(readiness.refresh(), READINESS_LIMIT_MS, SETUP_TOO_SLOW);
    const ready = readiness.store.get();
    if (!isPermissionReady(ready.microphone)) {
      ctx.openSetup();
      return;
    }
    if (!ready.modelReady) {
      if (!ready.preparing) void readiness.prepare();
      ctx.setNotice(GETTING_READY);
      return;
    }
    workspaceRecording.set({ owner: ctx.uid, phase: "starting", transcript: "", error: null });
    closeOpenNote();
    ctx.showHome();
    const ok = await companion.send("start_workspace_recording");
    workspaceRecording.set({ phase: ok ? "recording" : "error" });
  } catch (error) {
    workspaceRecording.set({ phase: "error", error: failureText(error, "Recording could not start.") });
  } finally {
    starting.set({ on: false });
  }
}

// Finishes the visit (Home's primary button while recording, the dock's "Finish").
export async function finishRecording(): Promise<void> {
  const ok = await companion.send("finish_recording");
  if (ok && workspaceRecording.store.get().phase === "recording") workspaceRecording.set({ phase: "processing" });
}

export function pauseOrResume(paused: boolean): void {
  void companion.send("pause_visit", { paused: !paused });
}
