// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import {
  CUT_SHORT_KEPT_LOCALLY,
  CUT_SHORT_NOT_GENERATED,
  CUT_SHORT_NOT_INSERTED,
  takeUpCutShortGeneration,
  type CutShortDeps,
} from "./cut_short";
import { STORED_NOTE_MISSING, type GenerationInProgress, type Result } from "./pipeline";

const generations = { userId: "u1", userGeneration: 2, recordingGeneration: 5 };
const context = { operationId: "op-1", ...generations };
const remembered: GenerationInProgress = {
  noteId: "note-1",
  operationId: "op-1",
  userId: "u1",
  templateName: "SOAP Note (Standard)",
  templateId: "soap",
  workspace: true,
};

function setup(over: {
  phase?: string;
  busy?: boolean;
  valid?: boolean;
  privacy?: boolean;
  remembered?: GenerationInProgress | null;
  result?: Result;
} = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const answers: Record<string, unknown> = {
    get_companion_snapshot: { phase: over.phase ?? "generating", operationId: "op-1", transcript: "Dry cough for a week." },
    // A fresh context of the session: its operation id is a new one, never the visit's.
    get_operation_context: { ...generations, operationId: "fresh" },
    validate_operation_context: over.valid ?? true,
  };
  const shown: string[] = [];
  const deps: CutShortDeps = {
    invoke: vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
      calls.push([command, args]);
      return answers[command] ?? null;
    }) as CutShortDeps["invoke"],
    busy: () => over.busy ?? false,
    privacy: () => over.privacy ?? false,
    remembered: () => (over.remembered === undefined ? remembered : over.remembered),
    forget: vi.fn(),
    generate: vi.fn(async () => over.result ?? { success: true, contentLength: 10 }),
    announceSaved: vi.fn(),
    showError: (message) => void shown.push(message),
    localDate: () => "1/2/2026",
  };
  const args = (name: string) => calls.filter((c) => c[0] === name).map((c) => c[1]);
  return { deps, args, shown };
}

describe("a generation cut short by a reload", () => {
  it("generates the remembered note again, into the same note, and ends the visit", async () => {
    const t = setup();
    expect(await takeUpCutShortGeneration(t.deps, "u1")).toBe("generated");
    expect(t.deps.generate).toHaveBeenCalledWith({
      noteId: "note-1",
      uid: "u1",
      templateName: "SOAP Note (Standard)",
      templateId: "soap",
      context: { ...context, privacyModeEnabled: false, workspace: true },
    });
    expect(t.args("validate_operation_context")).toEqual([{ context }]);
    expect(t.args("finish_streaming_output")).toEqual([{ context }]);
    expect(t.args("add_local_scribe")).toEqual([]);
    expect(t.shown).toEqual([]);
    expect(t.deps.forget).toHaveBeenCalled();
  });

  it("says where a dictation's note is, since it is not inserted this late", async () => {
    const t = setup({ remembered: { ...remembered, workspace: false } });
    expect(await takeUpCutShortGeneration(t.deps, "u1")).toBe("generated");
    expect(t.shown).toEqual([CUT_SHORT_NOT_INSERTED]);
  });

  it.each([
    ["the generation fails", {}, { success: false, error: "HTTP 500: down" }, "not-generated", CUT_SHORT_NOT_GENERATED, false],
    ["the remembered note was never written", {}, { success: false, error: STORED_NOTE_MISSING }, "kept-locally", CUT_SHORT_KEPT_LOCALLY, true],
    ["no note is remembered", { remembered: null }, undefined, "kept-locally", CUT_SHORT_KEPT_LOCALLY, true],
    ["the remembered note is of another visit", { remembered: { ...remembered, operationId: "op-0" } }, undefined, "kept-locally", CUT_SHORT_KEPT_LOCALLY, true],
    ["privacy mode keeps it off the cloud", { privacy: true }, undefined, "kept-locally", CUT_SHORT_KEPT_LOCALLY, true],
  ] as const)("ends the visit and keeps the transcript when %s", async (_, over, result, outcome, message, local) => {
    const t = setup({ ...over, result });
    expect(await takeUpCutShortGeneration(t.deps, "u1")).toBe(outcome);
    expect(t.args("finish_streaming_output")).toHaveLength(1);
    expect(t.shown).toEqual([message]);
    expect(t.args("add_local_scribe")).toEqual(
      local ? [{ title: "Transcript · 1/2/2026", content: "Dry cough for a week.", templateName: null, expectedUserId: "u1" }] : [],
    );
    if (local) expect(t.deps.announceSaved).toHaveBeenCalled();
  });

  it.each([
    ["no visit is being prepared", { phase: "finished" }],
    ["this page is preparing it", { busy: true }],
    ["the visit is no longer the core's current one", { valid: false }],
  ])("leaves the visit alone when %s", async (_, over) => {
    const t = setup(over);
    expect(await takeUpCutShortGeneration(t.deps, "u1")).toBe("none");
    expect(t.deps.generate).not.toHaveBeenCalled();
    expect(t.args("finish_streaming_output")).toEqual([]);
    expect(t.args("add_local_scribe")).toEqual([]);
  });

  it("leaves another user's visit alone", async () => {
    const t = setup();
    expect(await takeUpCutShortGeneration(t.deps, "u2")).toBe("none");
    expect(t.args("finish_streaming_output")).toEqual([]);
  });
});
