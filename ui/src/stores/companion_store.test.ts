import { describe, expect, it, vi } from "vitest";
import { createCompanionStore, idleSnapshot, isVisitActive, mergeViews, type CompanionSnapshot, type TranscriptView } from "./companion_store";

const view = (revision: number, operationId: string | null, segments: [number, string, boolean][], finalized = false): TranscriptView => ({
  operationId,
  revision,
  finalized,
  segments: segments.map(([sequence, text, f]) => ({ sequence, text, finalized: f })),
});

function snap(revision: number, extra: Partial<CompanionSnapshot> = {}): CompanionSnapshot {
  return { ...idleSnapshot({ debug_mode: false }), revision, ...extra };
}

describe("mergeViews", () => {
  const held = view(3, "op", [[0, "hello", true], [1, "wor", false]]);
  it.each([
    ["a lower revision", view(2, "op", [[0, "x", true]]), held],
    ["a draft that drops a confirmed phrase", view(4, "op", [[1, "world", false]]), held],
    ["a repeated sequence", view(5, "op", [[0, "a", true], [0, "b", true]]), held],
    ["an equal revision that is not a clearing", view(3, "op", [[0, "other", true]]), held],
  ])("keeps the held view for %s", (_, incoming, expected) => {
    expect(mergeViews(held, incoming)).toBe(expected);
  });

  it("takes a newer view sorted, keeping unchanged segments", () => {
    const merged = mergeViews(held, view(4, "op", [[2, "again", false], [0, "hello", true], [1, "world", false]]))!;
    expect(merged.segments.map((s) => s.text)).toEqual(["hello", "world", "again"]);
    expect(merged.segments[0]).toBe(held.segments[0]);
  });

  it("keeps a finalized view against later views of the same operation only", () => {
    const done = view(5, "op", [[0, "final", true]], true);
    expect(mergeViews(done, view(6, "op", [[0, "final", true], [1, "x", false]]))).toBe(done);
    expect(mergeViews(done, view(6, "op2", [[0, "new", false]]))!.operationId).toBe("op2");
    expect(mergeViews(done, view(5, null, []))!.operationId).toBeNull();
  });
});

describe("CompanionSnapshotStore", () => {
  function setup(answer: (command: string) => Promise<unknown> = async () => snap(1)) {
    const settingsChanged = vi.fn();
    const invoke = vi.fn(async (command: string) => answer(command));
    const store = createCompanionStore({
      invoke: invoke as never,
      listen: async () => () => undefined,
      settingsChanged,
      currentSettings: () => ({ debug_mode: false }),
    });
    return { store, invoke, settingsChanged };
  }

  it("ignores a lower revision and hands changed settings to the mirror", () => {
    const { store, settingsChanged } = setup();
    store.applySnapshot(snap(5, { phase: "recording", operationId: "op" }));
    store.applySnapshot(snap(4));
    expect(store.store.get().snapshot?.phase).toBe("recording");
    expect(isVisitActive(store.store.get().snapshot)).toBe(true);
    expect(settingsChanged).not.toHaveBeenCalled();
    store.applySnapshot(snap(6, { settings: { debug_mode: true } }));
    expect(settingsChanged).toHaveBeenCalledWith({ debug_mode: true });
  });

  it("sends one command at a time with the visit's operation", async () => {
    let release!: () => void;
    const { store, invoke } = setup(async (command) => {
      if (command === "finish_visit") await new Promise<void>((r) => (release = r));
      return snap(2);
    });
    store.applySnapshot(snap(1, { operationId: "op-1", phase: "recording" }));
    const first = store.send("finish_recording");
    expect(await store.send("finish_recording")).toBe(false);
    release();
    expect(await first).toBe(true);
    expect(invoke.mock.calls.filter((c) => c[0] === "finish_visit")).toEqual([["finish_visit", { operationId: "op-1" }]]);
  });

  it("keeps the core's refusal as the error", async () => {
    const { store } = setup(async (command) => {
      if (command === "pause_visit") throw "This visit is already finishing.";
      return snap(1);
    });
    expect(await store.send("pause_visit", { paused: true })).toBe(false);
    expect(store.store.get()).toMatchObject({ error: "This visit is already finishing.", pending: false });
  });
});
