import { renderHook } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../stores/account", async () => {
  const { createStore } = await import("../lib/store");
  return { auth: { store: createStore({ isAuthenticated: true }) } };
});
vi.mock("../stores/page_stores", async () => {
  const { createStore } = await import("../lib/store");
  return { companion: { store: createStore({ snapshot: null, error: null, pending: false }), send: vi.fn(async () => true) } };
});
vi.mock("../recording/page_recording", async () => {
  const { createStore } = await import("../lib/store");
  const { initialReadiness } = await import("../recording/readiness_store");
  return { readiness: { store: createStore(initialReadiness()), refresh: vi.fn(async () => undefined), prepare: vi.fn(async () => undefined) } };
});

import { auth } from "../stores/account";
import { companion } from "../stores/page_stores";
import { readiness } from "../recording/page_recording";
import { initialReadiness } from "../recording/readiness_store";
import { workspaceState } from "../stores/workspace";
import { workspaceRecording } from "./workspace_recording";
import { GETTING_READY, startRecording, useRecordingView } from "./recording_controls";

const ctx = () => ({ uid: "u1", setNotice: vi.fn(), openSetup: vi.fn(), showHome: vi.fn() });
const send = () => vi.mocked(companion.send);

beforeEach(() => {
  vi.clearAllMocks();
  auth.store.set({ isAuthenticated: true });
  companion.store.set({ snapshot: null, error: null, pending: false });
  readiness.store.set({ ...initialReadiness(), checked: true, microphone: "not_required", accessibility: "not_required", modelReady: true });
  workspaceState.set({ openNote: "local:1", unsavedEdits: false });
  workspaceRecording.reset(null);
});

describe("starting a recording of the main window", () => {
  it("checks readiness, closes the open note, shows Home and sends one start for two quick calls", async () => {
    const c = ctx();
    await Promise.all([startRecording(c), startRecording(c)]);
    expect(readiness.refresh).toHaveBeenCalledTimes(1);
    expect(send().mock.calls).toEqual([["start_workspace_recording"]]);
    expect(workspaceState.get().openNote).toBeNull();
    expect(c.showHome).toHaveBeenCalled();
    expect(workspaceRecording.store.get()).toMatchObject({ owner: "u1", phase: "recording" });
  });

  it.each([
    ["the microphone is not allowed", { microphone: "not_determined" }, "setup"],
    ["no speech model is ready", { modelReady: false }, "prepare"],
    ["no speech model is ready and one is being prepared", { modelReady: false, preparing: true }, "notice"],
  ])("starts nothing when %s", async (_, state, outcome) => {
    readiness.store.set(state);
    const c = ctx();
    await startRecording(c);
    expect(send()).not.toHaveBeenCalled();
    expect(c.openSetup).toHaveBeenCalledTimes(outcome === "setup" ? 1 : 0);
    expect(readiness.prepare).toHaveBeenCalledTimes(outcome === "prepare" ? 1 : 0);
    if (outcome !== "setup") expect(c.setNotice).toHaveBeenLastCalledWith(GETTING_READY);
  });

  it.each([
    ["the account is not ready", () => auth.store.set({ isAuthenticated: false })],
    ["a visit is active", () => companion.store.set({ snapshot: { phase: "recording", operationId: "op" } as never })],
    ["a recording command is pending", () => companion.store.set({ pending: true })],
    [
      "the user keeps unsaved edits",
      () => {
        workspaceState.set({ unsavedEdits: true });
        vi.spyOn(window, "confirm").mockReturnValue(false);
      },
    ],
  ])("does nothing while %s", async (_, arrange) => {
    arrange();
    await startRecording(ctx());
    expect(readiness.refresh).not.toHaveBeenCalled();
    expect(send()).not.toHaveBeenCalled();
  });

  it("a refused start leaves the phase in error", async () => {
    send().mockResolvedValueOnce(false);
    await startRecording(ctx());
    expect(workspaceRecording.store.get().phase).toBe("error");
  });
});

describe("the recording view's clock", () => {
  it.each([
    ["idle", 0],
    ["starting", 12],
    ["recording", 12],
    ["paused", 12],
    ["generating", 12],
    ["finished", 12],
  ])("in phase %s shows %d of the last recording's 12 seconds", (phase, shown) => {
    companion.store.set({ snapshot: { phase, elapsed: 12 } as never, error: null, pending: false });
    const { result } = renderHook(() => useRecordingView());
    expect(result.current.elapsed).toBe(shown);
  });
});
