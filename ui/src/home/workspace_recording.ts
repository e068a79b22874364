// The main window's own recording state (Home's visit): who it belongs to, its phase, the
// transcript of the last recording, the error the frame shows, and the revision of saved notes
// that makes the note list reload.
import { createStore } from "../lib/store";
import { parseOperationContext, type OperationContext } from "../notes/pipeline";

export type WorkspacePhase = "idle" | "starting" | "recording" | "processing" | "complete" | "error";

export interface WorkspaceRecordingState {
  owner: string | null;
  phase: WorkspacePhase;
  transcript: string;
  error: string | null;
  revision: number;
}

const initial = (): WorkspaceRecordingState => ({ owner: null, phase: "idle", transcript: "", error: null, revision: 0 });

export function createWorkspaceRecordingStore() {
  const store = createStore<WorkspaceRecordingState>(initial());
  return {
    store,
    reset(owner: string | null = null) {
      store.set({ ...initial(), owner, revision: store.get().revision });
    },
    set: store.set,
    // A note of the main window's own recording was saved for the store's owner.
    announceSavedNote(context?: { workspace?: boolean; userId: string }) {
      const s = store.get();
      if (context?.workspace && context.userId === s.owner) store.set({ revision: s.revision + 1 });
    },
  };
}

export type WorkspaceRecordingStore = ReturnType<typeof createWorkspaceRecordingStore>;

export const workspaceRecording = createWorkspaceRecordingStore();

// What the store holds for `uid`: nothing of another user's recording (its transcript or error)
// is ever shown to this one.
export const transcriptFor = (s: WorkspaceRecordingState, uid: string) => (s.owner === uid ? s.transcript : "");
export const errorFor = (s: WorkspaceRecordingState, uid: string) => (s.owner === uid ? s.error : null);

// The payload of "workspace-recording-error": the operation's context and the message for the
// main window, or null when either is missing.
export function workspaceRecordingError(payload: unknown): { context: OperationContext; message: string } | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  const context = parseOperationContext(p.context);
  const data = p.data && typeof p.data === "object" ? (p.data as Record<string, unknown>) : null;
  if (!context || typeof data?.message !== "string" || data.message.trim() === "") return null;
  return { context, message: data.message };
}

export interface WorkspaceRecordingDeps {
  listen: <T>(event: string, handler: (message: { payload: T }) => void) => Promise<() => void>;
  // The signed-in user's id, and the operation of the core's current recording (the companion
  // snapshot's), when there is one.
  currentUid: () => string | null;
  currentOperation: () => string | null;
}

// Opens the store for the workspace of `uid`: it starts empty and belongs to that user; the core's
// "operation-cancelled" empties it again, and an error the core reports for the user's current
// main-window recording becomes its error. Answers the function that stops listening.
export function openWorkspaceRecording(recording: WorkspaceRecordingStore, uid: string, deps: WorkspaceRecordingDeps): () => void {
  recording.reset(uid);
  let live = true;
  const off: (() => void)[] = [];
  const keep = (p: Promise<() => void>) => p.then((u) => (live ? off.push(u) : u())).catch(() => undefined);
  keep(
    deps.listen<unknown>("operation-cancelled", () => {
      if (live) recording.reset(uid);
    }),
  );
  keep(
    deps.listen<unknown>("workspace-recording-error", (m) => {
      const event = workspaceRecordingError(m.payload);
      if (!live || !event || deps.currentUid() !== uid || event.context.userId !== uid) return;
      if (event.context.operationId !== deps.currentOperation()) return;
      recording.set({ owner: uid, phase: "error", error: event.message });
    }),
  );
  return () => {
    live = false;
    off.splice(0).forEach((u) => u());
  };
}
