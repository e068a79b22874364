// @vitest-environment node
import { describe, expect, it } from "vitest";
import { createWorkspaceRecordingStore, errorFor, openWorkspaceRecording, transcriptFor } from "./workspace_recording";

const context = (userId: string, operationId = "op-b") => ({ operationId, userId, userGeneration: 2, recordingGeneration: 1 });

// A workspace opened for `uid` on a store that still holds another user's last recording.
function opened(uid = "uid-b") {
  const recording = createWorkspaceRecordingStore();
  recording.set({ owner: "uid-a", phase: "error", transcript: "Patient A reports chest pain.", error: "A's error", revision: 4 });
  const handlers = new Map<string, (m: { payload: unknown }) => void>();
  let signedIn: string | null = uid;
  const close = openWorkspaceRecording(recording, uid, {
    listen: async <T,>(event: string, handler: (m: { payload: T }) => void) => {
      handlers.set(event, handler as (m: { payload: unknown }) => void);
      return () => handlers.delete(event);
    },
    currentUid: () => signedIn,
    currentOperation: () => "op-b",
  });
  const emit = (event: string, payload: unknown) => handlers.get(event)?.({ payload });
  return { recording, close, emit, handlers, signOut: () => (signedIn = null) };
}

describe("the workspace's recording state", () => {
  it("starts empty and owned by the user whose workspace opens, keeping the note list's revision", () => {
    const { recording } = opened();
    expect(recording.store.get()).toEqual({ owner: "uid-b", phase: "idle", transcript: "", error: null, revision: 4 });
  });

  it("shows nothing of another owner's recording", () => {
    const state = { owner: "uid-a", phase: "error" as const, transcript: "words", error: "failed", revision: 0 };
    expect([transcriptFor(state, "uid-b"), errorFor(state, "uid-b")]).toEqual(["", null]);
    expect([transcriptFor(state, "uid-a"), errorFor(state, "uid-a")]).toEqual(["words", "failed"]);
  });

  it.each([
    ["the user's current operation", { context: context("uid-b"), data: { message: "The microphone stopped." } }, "The microphone stopped."],
    ["another user", { context: context("uid-a"), data: { message: "x" } }, null],
    ["another operation", { context: context("uid-b", "op-old"), data: { message: "x" } }, null],
    ["no context", { data: { message: "x" } }, null],
    ["no message", { context: context("uid-b"), data: {} }, null],
  ])("takes the core's main-window recording error for %s", async (_, payload, shown) => {
    const t = opened();
    await Promise.resolve();
    t.emit("workspace-recording-error", payload);
    expect(t.recording.store.get().error).toBe(shown);
    expect(t.recording.store.get().phase).toBe(shown ? "error" : "idle");
  });

  it("ignores an error after sign-out, empties itself when the core cancels the operation, and stops listening on close", async () => {
    const t = opened();
    await Promise.resolve();
    t.recording.set({ phase: "complete", transcript: "Patient B words.", error: "B's error" });
    t.emit("operation-cancelled", null);
    expect(t.recording.store.get()).toMatchObject({ owner: "uid-b", phase: "idle", transcript: "", error: null });

    t.signOut();
    t.emit("workspace-recording-error", { context: context("uid-b"), data: { message: "late" } });
    expect(t.recording.store.get().error).toBeNull();

    t.close();
    expect(t.handlers.size).toBe(0);
  });
});
