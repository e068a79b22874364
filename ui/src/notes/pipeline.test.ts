// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { MemoryDatabase } from "../cloud/database/memory";
import { webResponse } from "../cloud/web_fetch";
import { decodeNoteDocument } from "./cloud_note_document";
import { createLocalAiClient } from "./local_ai";
import { patience } from "../test/patience";
import {
  CLOUD_WRITE_TIMED_OUT,
  createScribeProcessor,
  STORED_NOTE_BUSY,
  STORED_NOTE_MISSING,
  STORED_NOTE_NO_TEMPLATE,
  STORED_NOTE_OFFLINE,
  unwrapContextPayload,
  type PipelineDeps,
  type TranscriptEvent,
} from "./pipeline";

const ctx = { operationId: "op-1", userId: "u1", userGeneration: 1, recordingGeneration: 1, privacyModeEnabled: false };
const event = (id = "e1", extra: Partial<TranscriptEvent["context"]> = {}): TranscriptEvent => ({
  id,
  transcript: "Patient reports a cough.\nNo fever.",
  context: { ...ctx, ...extra },
});
const templates = {
  userPrompts: [],
  defaultPrompts: [
    { id: "soap", name: "SOAP Note (Standard)", content: "Write SOAP." },
    { id: "progress", name: "Progress Note", content: "Write a progress note." },
  ],
  publicPrompts: [],
};

function setup(options: {
  settings?: Record<string, unknown>;
  answers?: Record<string, (args: Record<string, unknown>) => unknown>;
  web?: () => Promise<ReturnType<typeof webResponse>>;
  db?: MemoryDatabase;
  chart?: { content: string; appName: string; windowTitle: string } | null;
} = {}) {
  const settings = { ai_scribe_enabled: true, ai_scribe_default_template: "SOAP Note (Standard)", privacy_mode_enabled: false, rich_text_enabled: true, ...options.settings };
  const calls: [string, Record<string, unknown>][] = [];
  const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
    validate_operation_context: () => true,
    get_settings: () => settings,
    get_current_user: () => "u1",
    paste_markdown_as_rtf: () => "pasted_verified",
    normalize_generated_content: (a) => a.content,
    is_privacy_mode_available: () => false,
    get_uzu_status: () => ({ success: true, status: { is_running: false, model_loaded: false, model_name: null, port: null, error: null } }),
    initialize_uzu_sidecar: () => ({ success: true, message: "ok", error: null }),
    start_uzu_sidecar: () => ({ success: true, message: "started", error: null }),
    stop_uzu_sidecar: () => ({ success: true, message: "stopped", error: null }),
    get_available_models: () => [
      { id: "smollm2-360m", name: "SmolLM2", filename: "smollm2", is_downloaded: true, engine_type: "Uzu" },
      { id: "qwen3-1.7b", name: "Qwen3 1.7B", filename: "qwen3-17", is_downloaded: true, engine_type: "Uzu" },
      { id: "qwen3-4b", name: "Qwen3 4B", filename: "qwen3-4b", is_downloaded: false, engine_type: "Uzu" },
      { id: "whisper-small", name: "Whisper", filename: "ggml-small.bin", is_downloaded: true, engine_type: "Whisper" },
    ],
    get_model_path: (a) => `/models/${a.modelId}`,
    generate_uzu_medical_note: () => "## Local note\n\nMade on the device.",
    add_local_scribe: () => ({ id: 7 }),
    ...options.answers,
  };
  const db = options.db ?? new MemoryDatabase();
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    calls.push([command, args]);
    const answer = answers[command];
    return answer ? answer(args) : null;
  }) as PipelineDeps["invoke"];
  const deps: PipelineDeps = {
    invoke,
    getSetting: (k) => settings[k as keyof typeof settings],
    templates: () => templates,
    chosenTemplateId: () => null,
    currentUid: () => "u1",
    db: () => db,
    webFetch: vi.fn(options.web ?? (async () => webResponse(200, "## Note\n\nGenerated."))),
    generateUrl: "https://app.example/api/chat/generate?mode=NORMAL",
    localAi: createLocalAiClient(invoke),
    chartContext: () => options.chart ?? null,
    log: () => undefined,
    announceSavedNote: vi.fn(),
    upsertOptimistic: vi.fn(),
    onGenerating: vi.fn(),
    localDateTime: () => "1/2/2026, 10:00",
    cloudWriteTimeoutMs: 50,
  };
  const processor = createScribeProcessor(deps);
  const commands = () => calls.map((c) => c[0]);
  const args = (name: string) => calls.filter((c) => c[0] === name).map((c) => c[1]);
  return { processor, deps, db, calls, commands, args, settings };
}

async function conversations(db: MemoryDatabase) {
  const out: Record<string, unknown>[] = [];
  await new Promise<void>((resolve) => {
    const stop = db.watchQuery({ collection: "users/u1/conversations" }, async (r) => {
      for (const d of r.docs) out.push(await decodeNoteDocument(d.data as Record<string, unknown>, "u1"));
      stop();
      resolve();
    }, () => resolve());
  });
  return out;
}

describe("ScribeProcessor", () => {
  it("stores the transcript, generates in the cloud, inserts and appends the note", async () => {
    const t = setup();
    expect(await t.processor.processTranscript(event())).toEqual({ success: true });
    const [note] = await conversations(t.db);
    expect((note.medicalContext as { transcript: { chunks: unknown[] } }).transcript.chunks).toEqual([
      { text: "Patient reports a cough.", timestamp: 0 },
      { text: "No fever.", timestamp: 1 },
    ]);
    expect((note.messages as { role: string; content: string }[]).map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(t.args("paste_markdown_as_rtf")[0].markdown).toBe("## Note\n\nGenerated.");
    expect(t.deps.upsertOptimistic).toHaveBeenCalled();
    const body = (t.deps.webFetch as ReturnType<typeof vi.fn>).mock.calls[0][1].body;
    expect(body.prompt.content).toMatch(/^Write SOAP\.\n\nDesktop output requirements:\n- Follow/);
    expect(await t.processor.processTranscript(event())).toEqual({ success: false, error: "Duplicate event" });
  });

  it("keeps the transcript in the cloud note when the web API fails", async () => {
    const t = setup({ web: async () => webResponse(500, "boom") });
    expect(await t.processor.processTranscript(event())).toEqual({ success: false, error: "HTTP 500: boom" });
    const [note] = await conversations(t.db);
    expect(note.messages).toEqual([]);
    // The raw transcript is also on the clipboard and kept as a local note.
    expect(t.args("copy_operation_text")[0]).toMatchObject({ content: "Patient reports a cough.\nNo fever." });
    expect(t.args("add_local_scribe")[0]).toMatchObject({ content: "Patient reports a cough.\nNo fever.", templateName: null });
    expect(t.args("report_recording_error").at(-1)?.message).toBe(
      "The note could not be generated. Your transcript is on the clipboard and saved as a local note.",
    );
    // The operation is handed back by the transcript's deliverer, once (pushed_transcript.ts).
    expect(t.commands()).not.toContain("complete_recording_operation");
  });

  it("does not hang on a cloud database that never confirms, and keeps the transcript locally", async () => {
    const db = new MemoryDatabase();
    db.holdWrites();
    const t = setup({ db });
    expect(await t.processor.processTranscript(event())).toEqual({ success: false, error: CLOUD_WRITE_TIMED_OUT });
    expect(t.args("add_local_scribe")[0]).toMatchObject({ content: "Patient reports a cough.\nNo fever.", expectedUserId: "u1" });
    expect(t.args("report_recording_error").at(-1)?.message).toBe(
      "The note could not be generated. Your transcript is saved as a local note.",
    );
    expect(t.processor.state.isProcessing).toBe(false);
  });

  it("saves the generated note locally when the cloud save times out after insertion", async () => {
    const db = new MemoryDatabase();
    const t = setup({ db });
    const web = t.deps.webFetch as ReturnType<typeof vi.fn>;
    web.mockImplementation(async () => {
      db.holdWrites();
      return webResponse(200, "## Note");
    });
    expect(await t.processor.processTranscript(event())).toEqual({ success: true });
    expect(t.args("add_local_scribe")[0]).toMatchObject({ title: "SOAP Note (Standard) - 1/2/2026, 10:00", content: "## Note" });
  });

  it.each([
    ["privacy mode without local AI", { settings: { privacy_mode_enabled: true } }, "Privacy Mode is unavailable. Local AI is required."],
    [
      "a failed local generation",
      {
        settings: { privacy_mode_enabled: true },
        answers: {
          is_privacy_mode_available: () => true,
          generate_uzu_medical_note: () => {
            throw "Local AI failed";
          },
        },
      },
      "Local AI failed",
    ],
  ])("keeps the transcript as a local note after %s", async (_, options, error) => {
    const t = setup(options);
    const e = event("e1", { privacyModeEnabled: true });
    expect(await t.processor.processTranscript(e)).toEqual({ success: false, error });
    expect(t.args("add_local_scribe")[0]).toMatchObject({ content: e.transcript, expectedUserId: "u1" });
    expect(t.deps.webFetch).not.toHaveBeenCalled();
    expect(t.args("report_recording_error").at(-1)?.message).toContain("saved as a local note");
  });

  it("keeps a transcript refused because another one is being processed", async () => {
    let release!: () => void;
    const t = setup({ web: () => new Promise((r) => (release = () => r(webResponse(200, "## Note")))) });
    const first = t.processor.processTranscript(event("e1"));
    await vi.waitFor(() => expect(t.deps.webFetch).toHaveBeenCalled(), { timeout: patience(30000) });
    expect(await t.processor.processTranscript({ ...event("e2"), transcript: "second visit" })).toEqual({
      success: false,
      error: "Processing already in progress",
    });
    expect(t.args("add_local_scribe")[0]).toMatchObject({ content: "second visit" });
    expect(t.args("report_recording_error")[0].message).toBe(
      "Another note was still being made. Your transcript is saved as a local note.",
    );
    release();
    expect(await first).toEqual({ success: true });
  });

  it("tells the user when the note is saved but both paste commands were refused", async () => {
    const refuse = () => {
      throw "Rate limit exceeded";
    };
    const t = setup({ answers: { paste_markdown_as_rtf: refuse, paste_markdown_as_plain: refuse } });
    expect(await t.processor.processTranscript(event())).toEqual({ success: true });
    expect(t.args("report_recording_error").at(-1)?.message).toBe(
      "Your note is saved but could not be inserted. Open it in Quillharbor to copy it.",
    );
  });

  it("keeps the transcript of an operation that went stale, but not of a discarded one", async () => {
    let valid = true;
    const t = setup({ answers: { validate_operation_context: () => valid } });
    (t.deps.webFetch as ReturnType<typeof vi.fn>).mockImplementation(async () => {
      valid = false;
      return webResponse(200, "## Note");
    });
    expect(await t.processor.processTranscript(event())).toEqual({ success: false, error: "Operation cancelled" });
    expect(t.commands()).not.toContain("paste_markdown_as_rtf");
    expect(t.args("add_local_scribe")).toHaveLength(1);

    const d = setup();
    (d.deps.webFetch as ReturnType<typeof vi.fn>).mockImplementation(async () => {
      d.processor.cancelGeneration();
      return webResponse(200, "## Note");
    });
    expect((await d.processor.processTranscript(event())).success).toBe(false);
    expect(d.args("add_local_scribe")).toHaveLength(0);
  });

  it("copies and saves the transcript without a template and reports it", async () => {
    const t = setup({ settings: { ai_scribe_default_template: "Unknown" } });
    expect(await t.processor.processTranscript(event())).toEqual({ success: true });
    expect(t.args("copy_operation_text")[0].content).toBe("Patient reports a cough.\nNo fever.");
    expect(t.args("report_recording_error")[0].message).toBe(
      "Your selected AI Scribe template is unavailable. Choose a template in Settings. Your transcript is available.",
    );
    expect((await conversations(t.db))[0]).toMatchObject({ messages: [] });
  });

  it("refuses events without scope and unwraps both payload forms", () => {
    expect(unwrapContextPayload({ context: ctx, data: { id: "a", transcript: "t" } })?.id).toBe("a");
    expect(unwrapContextPayload({ id: "b", transcript: "t", context: ctx })?.id).toBe("b");
    expect(unwrapContextPayload({ id: "b", transcript: "t" })).toBeNull();
  });

  describe("on the device (privacy mode)", () => {
    const privacy = { settings: { privacy_mode_enabled: true } };
    const available = { is_privacy_mode_available: () => true };

    it("starts the local server with the preferred model, generates, inserts and saves a local note", async () => {
      const t = setup({ ...privacy, answers: available });
      const e = event("e1", { privacyModeEnabled: true });
      expect(await t.processor.processTranscript(e)).toEqual({ success: true });
      // The first status query of the page finds the client not initialised: the server is started.
      expect(t.commands()).not.toContain("get_uzu_status");
      expect(t.args("start_uzu_sidecar")[0]).toEqual({ request: { model_path: "/models/qwen3-1.7b", port: null } });
      expect(t.args("generate_uzu_medical_note")[0]).toEqual({
        transcript: e.transcript,
        templateName: "SOAP Note (Standard)",
        templateContent: "Write SOAP.",
        maxTokens: 32768,
      });
      expect(t.args("paste_markdown_as_rtf")[0].markdown).toBe("## Local note\n\nMade on the device.");
      expect(t.args("add_local_scribe")[0]).toMatchObject({
        title: "SOAP Note (Standard) - 1/2/2026, 10:00",
        content: "## Local note\n\nMade on the device.",
        templateName: "SOAP Note (Standard)",
        expectedUserId: "u1",
      });
      expect(t.deps.webFetch).not.toHaveBeenCalled();
      expect(await conversations(t.db)).toEqual([]);

      // Later: a running server is reused, nothing is looked up again.
      const running = { success: true, status: { is_running: true, model_loaded: true, model_name: "q", port: 1, error: null } };
      const u = setup({ ...privacy, answers: { ...available, get_uzu_status: () => running } });
      await u.deps.localAi.initialize();
      expect(await u.processor.processTranscript(event("e2", { privacyModeEnabled: true }))).toEqual({ success: true });
      expect(u.commands()).not.toContain("start_uzu_sidecar");
      expect(u.commands()).not.toContain("get_model_path");
    });

    it.each([
      ["no downloaded local model", { get_available_models: () => [] }, "Offline AI is not supported on this device. Please use cloud processing instead."],
      ["a refused start", { start_uzu_sidecar: () => ({ success: false, message: null, error: null }) }, "Failed to start Uzu sidecar"],
      ["a failed local save", { add_local_scribe: () => Promise.reject("disk full") }, "Generated content could not be persisted"],
    ])("fails with a clear text for %s", async (_, answers, error) => {
      const t = setup({ ...privacy, answers: { ...available, ...answers } });
      expect(await t.processor.processTranscript(event("e1", { privacyModeEnabled: true }))).toEqual({ success: false, error });
      expect(t.deps.webFetch).not.toHaveBeenCalled();
    });

    it("stops the local server on every cancel, and a failing stop changes nothing", async () => {
      const t = setup({ answers: { stop_uzu_sidecar: () => Promise.reject("no server") } });
      expect(() => t.processor.cancelGeneration()).not.toThrow();
      await vi.waitFor(() => expect(t.commands()).toContain("stop_uzu_sidecar"), { timeout: patience(30000) });
    });
  });

  it("sends and stores the pulled chart context of this user with a cloud generation", async () => {
    const t = setup({ chart: { content: "BP 120/80", appName: "ChartDesk", windowTitle: "Jane Doe" } });
    expect(await t.processor.processTranscript(event())).toEqual({ success: true });
    const expected = [{ content: "Pulled EMR Chart Context (ChartDesk - Jane Doe):\nBP 120/80" }];
    const body = (t.deps.webFetch as ReturnType<typeof vi.fn>).mock.calls[0][1].body;
    expect(body.conversation.medicalContext.additionalContext).toEqual(expected);
    const [note] = await conversations(t.db);
    expect((note.medicalContext as { additionalContext: unknown }).additionalContext).toEqual(expected);
  });

  describe("a stored note whose generation was cut short", () => {
    // A recording's note as a reload or a restart leaves it: the transcript and the template in the
    // cloud note, no generated note (the web API's answer never came back to the page).
    async function cutShort(t: ReturnType<typeof setup>) {
      const web = t.deps.webFetch as ReturnType<typeof vi.fn>;
      web.mockImplementationOnce(() => new Promise(() => undefined));
      void t.processor.processTranscript(event("cut"));
      await vi.waitFor(() => expect(web).toHaveBeenCalled(), { timeout: patience(30000) });
      t.processor.cancelGeneration();
      const [note] = await conversations(t.db);
      expect(note.messages).toEqual([]);
      return String(note.id);
    }
    const request = (noteId: string, templateName = "SOAP Note (Standard)") => ({ noteId, uid: "u1", templateName });

    it("generates the note into the same cloud note, inserting nothing", async () => {
      const t = setup();
      const noteId = await cutShort(t);
      const calls = t.calls.length;
      const generated = t.processor.generateStoredNote(request(noteId, "Progress Note"));
      expect(await t.processor.generateStoredNote(request(noteId))).toEqual({ success: false, error: STORED_NOTE_BUSY });
      expect(await generated).toEqual({ success: true, contentLength: "## Note\n\nGenerated.".length });
      const notes = await conversations(t.db);
      expect(notes).toHaveLength(1);
      expect(notes[0].id).toBe(noteId);
      expect((notes[0].messages as { role: string; content: string }[]).map((m) => [m.role, m.content])).toEqual([
        ["user", "Write a progress note."],
        ["assistant", "## Note\n\nGenerated."],
      ]);
      expect(notes[0].prompt).toMatchObject({ id: "progress", name: "Progress Note" });
      // The request carries the stored transcript and the chosen template.
      const body = (t.deps.webFetch as ReturnType<typeof vi.fn>).mock.calls.at(-1)![1].body;
      expect(body.conversation.id).toBe(noteId);
      expect(body.conversation.medicalContext.transcript.chunks.map((c: { text: string }) => c.text)).toEqual([
        "Patient reports a cough.",
        "No fever.",
      ]);
      expect(body.prompt.name).toBe("Progress Note");
      const later = t.calls.slice(calls).map((c) => c[0]);
      for (const command of ["paste_markdown_as_rtf", "paste_markdown_as_plain", "report_recording_error", "validate_operation_context", "add_local_scribe"]) {
        expect(later).not.toContain(command);
      }
      expect(t.deps.upsertOptimistic).toHaveBeenLastCalledWith("u1", expect.objectContaining({ id: noteId }));
      expect(t.deps.onGenerating).toHaveBeenCalledWith(noteId, true);
      expect(t.deps.onGenerating).toHaveBeenLastCalledWith(noteId, false);
      // Generated already: a second request changes nothing.
      expect(await t.processor.generateStoredNote(request(noteId))).toMatchObject({ success: true });
      expect((await conversations(t.db))[0].messages).toHaveLength(2);
    });

    it("keeps the transcript and tells why when the generation fails", async () => {
      const t = setup();
      const noteId = await cutShort(t);
      (t.deps.webFetch as ReturnType<typeof vi.fn>).mockImplementationOnce(async () => webResponse(500, "generation is down"));
      expect(await t.processor.generateStoredNote(request(noteId))).toEqual({ success: false, error: "HTTP 500: generation is down" });
      const [note] = await conversations(t.db);
      expect(note.messages).toEqual([]);
      expect((note.medicalContext as { transcript: { chunks: unknown[] } }).transcript.chunks).toHaveLength(2);
      // And works once the service is back.
      expect(await t.processor.generateStoredNote(request(noteId))).toMatchObject({ success: true });
    });

    it("saves a generated note on this device when its cloud note cannot take it", async () => {
      const db = new MemoryDatabase();
      const t = setup({ db });
      const noteId = await cutShort(t);
      (t.deps.webFetch as ReturnType<typeof vi.fn>).mockImplementationOnce(async () => {
        db.holdWrites();
        return webResponse(200, "## Note");
      });
      expect(await t.processor.generateStoredNote(request(noteId))).toEqual({ success: true, contentLength: 7, savedLocally: true });
      expect(t.args("add_local_scribe").at(-1)).toMatchObject({ content: "## Note", templateName: "SOAP Note (Standard)", expectedUserId: "u1" });
    });

    it.each([
      ["a note that no longer exists", {}, (id: string) => request(`${id}-gone`), STORED_NOTE_MISSING],
      ["an unknown template", {}, (id: string) => request(id, "Unknown"), STORED_NOTE_NO_TEMPLATE],
      ["privacy mode", { privacy_mode_enabled: true }, (id: string) => request(id), STORED_NOTE_OFFLINE],
    ])("refuses %s with a clear text", async (_, settings, make, error) => {
      const t = setup();
      const noteId = await cutShort(t);
      Object.assign(t.settings, settings);
      const before = (t.deps.webFetch as ReturnType<typeof vi.fn>).mock.calls.length;
      expect(await t.processor.generateStoredNote(make(noteId))).toEqual({ success: false, error });
      expect((t.deps.webFetch as ReturnType<typeof vi.fn>).mock.calls.length).toBe(before);
    });

    it("stops without saving when the generation is cancelled (sign-out, privacy switch)", async () => {
      const t = setup();
      const noteId = await cutShort(t);
      (t.deps.webFetch as ReturnType<typeof vi.fn>).mockImplementationOnce(async () => {
        t.processor.cancelGeneration();
        return webResponse(200, "## Note");
      });
      expect(await t.processor.generateStoredNote(request(noteId))).toEqual({ success: false, error: "Generation cancelled" });
      expect((await conversations(t.db))[0].messages).toEqual([]);
    });

    it("marks a recording's note as being generated from before its document exists to its end", async () => {
      const t = setup();
      expect(await t.processor.processTranscript(event())).toEqual({ success: true });
      const [note] = await conversations(t.db);
      expect((t.deps.onGenerating as ReturnType<typeof vi.fn>).mock.calls).toEqual([
        [note.id, true],
        [note.id, false],
      ]);
    });
  });
});