// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { MemoryDatabase } from "../cloud/database/memory";
import { webResponse } from "../cloud/web_fetch";
import { createLocalAiClient } from "./local_ai";
import { createScribeProcessor, type PipelineDeps, type TranscriptEvent } from "./pipeline";
import { deliverPushedTranscript } from "./pushed_transcript";

const context = { operationId: "op-1", userId: "u1", userGeneration: 1, recordingGeneration: 1, privacyModeEnabled: false };
const soap = { id: "soap", name: "SOAP Note", content: "Write SOAP." };

interface Ending {
  name: string;
  settings?: Record<string, unknown>;
  transcript?: string;
  uid?: string | null;
  current?: boolean;
  web?: () => Promise<ReturnType<typeof webResponse>>;
  failDatabase?: boolean;
  event?: Partial<TranscriptEvent["context"]>;
  success: boolean;
}

function pushed(ending: Ending) {
  const settings: Record<string, unknown> = {
    ai_scribe_enabled: true,
    ai_scribe_default_template: "SOAP Note",
    privacy_mode_enabled: false,
    rich_text_enabled: true,
    ...ending.settings,
  };
  const calls: string[] = [];
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    calls.push(command);
    if (command === "validate_operation_context") return ending.current ?? true;
    if (command === "get_settings") return settings;
    if (command === "get_current_user") return "u1";
    if (command === "paste_markdown_as_rtf") return "pasted_verified";
    if (command === "normalize_generated_content") return args.content;
    if (command === "add_local_scribe") return { id: 7 };
    return null;
  }) as PipelineDeps["invoke"];
  const db = new MemoryDatabase();
  if (ending.failDatabase) db.failNext(new Error("The cloud database is offline"));
  const processor = createScribeProcessor({
    invoke,
    getSetting: (key) => settings[key],
    templates: () => ({ userPrompts: [], defaultPrompts: [soap], publicPrompts: [] }),
    chosenTemplateId: () => null,
    currentUid: () => (ending.uid === undefined ? "u1" : ending.uid),
    db: () => db,
    webFetch: vi.fn(ending.web ?? (async () => webResponse(200, "## Note\n\nGenerated."))),
    generateUrl: "https://app.example/api/chat/generate?mode=NORMAL",
    localAi: createLocalAiClient(invoke),
    chartContext: () => null,
    log: () => undefined,
    announceSavedNote: vi.fn(),
    upsertOptimistic: vi.fn(),
    localDateTime: () => "1/2/2026, 10:00",
    cloudWriteTimeoutMs: 50,
  });
  const completed: unknown[] = [];
  const deps = {
    processTranscript: (event: TranscriptEvent) => processor.processTranscript(event),
    completeOperation: async (c: unknown) => {
      completed.push(c);
      calls.push("complete_recording_operation");
    },
  };
  const event: TranscriptEvent = {
    id: "e1",
    transcript: ending.transcript ?? "Patient reports a cough.",
    context: { ...context, ...ending.event },
  };
  return { deps, event, completed, calls };
}

const endings: Ending[] = [
  { name: "a note generated and pasted", success: true },
  { name: "AI Scribe off: the transcript saved without a note", settings: { ai_scribe_enabled: false }, success: true },
  { name: "no template chosen", settings: { ai_scribe_default_template: "" }, success: true },
  { name: "the chosen template unavailable", settings: { ai_scribe_default_template: "Gone" }, success: true },
  { name: "the web API failing", web: async () => webResponse(500, "boom"), success: false },
  { name: "the cloud database failing", failDatabase: true, success: false },
  { name: "an empty transcript", transcript: "  ", success: false },
  { name: "nobody signed in", uid: null, success: false },
  { name: "an operation the core no longer runs", current: false, success: false },
  { name: "privacy mode changed since the recording", event: { privacyModeEnabled: true }, success: false },
];

describe("a pushed transcript", () => {
  it.each(endings)("completes the core's operation exactly once: $name", async (ending) => {
    const t = pushed(ending);
    const result = await deliverPushedTranscript(t.deps, t.event);
    expect(result.success).toBe(ending.success);
    expect(t.completed).toEqual([{ operationId: "op-1", userId: "u1", userGeneration: 1, recordingGeneration: 1 }]);
    // Completion is the last word: an error report for the operation comes before it.
    expect(t.calls.at(-1)).toBe("complete_recording_operation");
  });

  it("completes once when the same event arrives twice", async () => {
    const t = pushed({ name: "twice", success: true });
    const results = await Promise.all([deliverPushedTranscript(t.deps, t.event), deliverPushedTranscript(t.deps, t.event)]);
    expect(results.map((r) => r.error ?? "ok").sort()).toEqual(["Duplicate event", "ok"]);
    expect(t.completed).toHaveLength(1);
  });

  it("completes the operation when processing throws", async () => {
    const completed: unknown[] = [];
    const deps = {
      processTranscript: async () => Promise.reject(new Error("bridge gone")),
      completeOperation: async (c: unknown) => void completed.push(c),
    };
    await expect(deliverPushedTranscript(deps, { id: "e1", transcript: "x", context })).rejects.toThrow("bridge gone");
    expect(completed).toHaveLength(1);
  });
});
