// The main window's own recording state (Home's visit): who it belongs to, its phase, the
// transcript of the last recording, the error the frame shows, and the revision of saved notes
// that makes the note list reload.
import { createStore } from "../lib/store";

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

export const workspaceRecording = createWorkspaceRecordingStore();
