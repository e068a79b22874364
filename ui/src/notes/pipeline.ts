// The ScribeProcessor: turns a finished transcript into a clinical note. It checks that the event
// is new and its recording operation still current, reads the AI-scribe settings and the template,
// stores the transcript in the cloud note before generating (cloud) or generates on the device
// (privacy mode), inserts the note into the field the user was in (dictations), saves it, and
// reports to the core. A transcript is never lost: every path that cannot make a note keeps the
// transcript as a note and tells the user where it is. Cloud writes are raced against a timer.
import { withTimeout } from "../lib/with_timeout";
import type { CloudDatabase } from "../cloud/database/types";
import { layout } from "../cloud/database/layout";
import type { WebResponse } from "../cloud/web_fetch";
import { decodeNoteDocument, encodeNoteDocument, type NoteRecord } from "./cloud_note_document";
import { findTemplate, type Template, type TemplateLists } from "./templates";
import { downloadedLocalModels, preferredModel, type LocalAiClient } from "./local_ai";

export const PROCESSING_COOLDOWN = 500;
export const STREAM_TIMEOUT = 30000;
export const MAX_TRACKED_EVENTS = 100;
export const CLOUD_WRITE_TIMEOUT = 20000;
export const CLOUD_WRITE_TIMED_OUT = "The cloud database did not answer in time.";

export const DESKTOP_OUTPUT_REQUIREMENTS = [
  "Desktop output requirements:",
  "- Follow every structure, section, ordering, and formatting instruction in the selected template exactly.",
  "- Return only the completed note, expressed as Markdown so its requested formatting can be converted to rich text.",
  "- Use Markdown headings, bold labels, lists, and paragraphs only where the template requests those structures.",
  "- Do not add, repeat, or substitute generic SOAP sections when the selected template specifies a different structure.",
].join("\n");

// What each insertion outcome of the paste commands means, in the pipeline's log lines.
export const INSERTION_OUTCOME_TEXT: Record<string, string> = {
  pasted_verified: "Content inserted",
  paste_sent_unverified: "Insertion requested in the target window",
  clipboard_ready: "Your note is ready — select your text field and insert it.",
};
// The text of a paste command's answer: never the answer itself unless it is a known outcome name.
export const insertionOutcomeText = (answer: unknown) =>
  typeof answer === "string" && answer in INSERTION_OUTCOME_TEXT ? INSERTION_OUTCOME_TEXT[answer] : "Insertion outcome unknown";

export interface OperationContext {
  operationId: string;
  userId: string;
  userGeneration: number;
  recordingGeneration: number;
}
export interface PageOperationContext extends OperationContext {
  privacyModeEnabled: boolean;
  workspace?: boolean;
}
export interface TranscriptEvent {
  id: string;
  transcript: string;
  context: PageOperationContext;
}
export interface PromptRecord {
  id: string;
  name: string;
  description: string;
  content: string;
  group: string;
  created: string | null;
  updated: string | null;
}
export interface Result {
  success: boolean;
  error?: string;
  contentLength?: number;
}

export class OperationCancelledError extends Error {
  constructor() {
    super("Operation cancelled");
    this.name = "OperationCancelledError";
  }
}

export interface PipelineDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  getSetting: (key: string) => unknown;
  templates: () => TemplateLists;
  chosenTemplateId: (settingName: string) => string | null;
  currentUid: () => string | null;
  db: () => CloudDatabase;
  webFetch: (url: string, options: { method?: string; headers?: Record<string, string>; body?: unknown }) => Promise<WebResponse>;
  generateUrl: string;
  // The client of the core's local chat-completions server (privacy mode).
  localAi: LocalAiClient;
  // The chart context pulled from the EMR for this user, when one counts for the user.
  chartContext?: (uid: string) => { content: string; appName: string; windowTitle: string } | null;
  log: (level: "info" | "warn" | "error", message: string) => void;
  announceSavedNote: (context?: PageOperationContext) => void;
  upsertOptimistic: (uid: string, entry: NoteRecord) => void;
  now?: () => Date;
  localDateTime?: (d: Date) => string;
  cloudWriteTimeoutMs?: number;
}

export const contextOnly = (c: PageOperationContext): OperationContext => ({
  operationId: c.operationId,
  userId: c.userId,
  userGeneration: c.userGeneration,
  recordingGeneration: c.recordingGeneration,
});

export function transcriptChunks(transcript: string) {
  return transcript
    .split(/\n+/)
    .map((t) => t.trim())
    .filter((t) => t !== "")
    .map((text, timestamp) => ({ text, timestamp }));
}

// The four fields of an event's operation context, or null when one is missing or of another type.
export function parseOperationContext(value: unknown): OperationContext | null {
  if (!value || typeof value !== "object") return null;
  const c = value as Record<string, unknown>;
  if (typeof c.operationId !== "string" || typeof c.userId !== "string" ||
      typeof c.userGeneration !== "number" || typeof c.recordingGeneration !== "number") {
    return null;
  }
  return { operationId: c.operationId, userId: c.userId, userGeneration: c.userGeneration, recordingGeneration: c.recordingGeneration };
}

export function unwrapContextPayload(payload: unknown): { id: string; transcript: string; context: OperationContext } | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  const data = (p.data && typeof p.data === "object" ? p.data : p) as Record<string, unknown>;
  const context = parseOperationContext(p.context);
  if (typeof data.id !== "string" || typeof data.transcript !== "string" || !context) return null;
  return { id: data.id, transcript: data.transcript, context };
}

export function createScribeProcessor(deps: PipelineDeps) {
  const now = () => deps.now?.() ?? new Date();
  const localDateTime = (d: Date) => deps.localDateTime?.(d) ?? d.toLocaleString();
  const state = { isProcessing: false, lastProcessedTime: 0 };
  const processed: string[] = [];
  const processing = new Set<string>();
  const streaming = new Set<string>();
  let generation = 0;

  const quiet = (p: Promise<unknown>) => p.catch(() => undefined);
  const hideOverlay = () => quiet(deps.invoke("hide_recording_overlay_command"));
  const cloudWrite = <T>(p: Promise<T>) => withTimeout(p, deps.cloudWriteTimeoutMs ?? CLOUD_WRITE_TIMEOUT, CLOUD_WRITE_TIMED_OUT);
  const isGenerationCurrent = (g: number, uid: string) => g === generation && deps.currentUid() === uid;

  async function operationCheck(ctx: PageOperationContext) {
    if (deps.currentUid() !== ctx.userId) throw new OperationCancelledError();
    try {
      const [valid, settings] = await Promise.all([
        deps.invoke<boolean>("validate_operation_context", { context: contextOnly(ctx) }),
        deps.invoke<Record<string, unknown>>("get_settings"),
      ]);
      if (!valid || deps.currentUid() !== ctx.userId || (settings?.privacy_mode_enabled === true) !== ctx.privacyModeEnabled) {
        throw new OperationCancelledError();
      }
    } catch {
      throw new OperationCancelledError();
    }
  }

  async function assertCurrent(ctx: PageOperationContext, g: number) {
    if (!isGenerationCurrent(g, ctx.userId)) throw new OperationCancelledError();
    await operationCheck(ctx);
    if (!isGenerationCurrent(g, ctx.userId)) throw new OperationCancelledError();
  }

  async function validateBackendContext(uid: string, privacy: boolean) {
    if (deps.currentUid() !== uid) return false;
    try {
      const [user, settings] = await Promise.all([
        deps.invoke<string | null>("get_current_user"),
        deps.invoke<Record<string, unknown>>("get_settings"),
      ]);
      return user === uid && (settings?.privacy_mode_enabled === true) === privacy && deps.currentUid() === uid;
    } catch {
      return false;
    }
  }

  async function addLocal(title: string, content: string, templateName: string | null, uid: string, ctx?: PageOperationContext) {
    const id = await deps.invoke<unknown>("add_local_scribe", { title, content, templateName, expectedUserId: uid });
    deps.announceSavedNote(ctx);
    return id;
  }

  // The pulled chart context as the note's additional context (none unless it is this user's).
  function additionalContext(uid: string): { content: string }[] {
    const chart = deps.chartContext?.(uid);
    if (!chart || !chart.content.trim()) return [];
    return [{ content: `Pulled EMR Chart Context (${chart.appName} - ${chart.windowTitle}):\n${chart.content}` }];
  }

  // The transcript of a dictation that cannot be made into a note is otherwise only in the core's
  // one-entry last-note cache: keep it as a local note (the main window's own recordings are kept
  // by their handler). `report`: tell the user here (else the final report says it).
  async function keepTranscript(event: TranscriptEvent, reason: string, report: boolean): Promise<boolean> {
    const uid = event.context.userId;
    if (event.context.workspace || !event.transcript.trim() || deps.currentUid() !== uid) return false;
    try {
      await addLocal(`Transcript · ${localDateTime(now())}`, event.transcript, null, uid, event.context);
    } catch (error) {
      deps.log("error", `Failed to keep the transcript: ${(error as Error)?.message ?? error}`);
      return false;
    }
    if (report) {
      await quiet(
        deps.invoke("report_recording_error", {
          context: contextOnly(event.context),
          message: `${reason} Your transcript is saved as a local note.`,
        }),
      );
    }
    return true;
  }

  async function createConversation(uid: string, transcript: string, prompt: PromptRecord | null, additionalContext: unknown[] = []) {
    const id = crypto.randomUUID();
    const at = now().toISOString();
    const record: NoteRecord = {
      id,
      name: localDateTime(now()),
      messages: [],
      created: at,
      updated: at,
      type: "data",
      ...(prompt ? { prompt } : {}),
      medicalContext: { transcript: { chunks: transcriptChunks(transcript), language: "en", translating: false }, additionalContext },
    };
    const doc = await encodeNoteDocument(record, uid, now());
    await cloudWrite(deps.db().setDoc(layout.conversation(uid, id), { ...doc }, { merge: true }));
    return id;
  }

  async function saveWithoutGeneration(event: TranscriptEvent, g: number) {
    const ctx = event.context;
    if (!ctx.workspace) {
      await operationCheck(ctx);
      await deps.invoke("copy_operation_text", { content: event.transcript, context: contextOnly(ctx) });
    }
    if (ctx.privacyModeEnabled) {
      if (ctx.workspace) await addLocal(`Note · ${now().toLocaleDateString()}`, event.transcript, null, ctx.userId, ctx);
      deps.log("info", "Privacy Mode enabled; skipping cloud conversation persistence");
      return;
    }
    if (!(await validateBackendContext(ctx.userId, false))) throw new Error("Persistence cancelled");
    await createConversation(ctx.userId, event.transcript, null);
    deps.announceSavedNote(ctx);
    void g;
  }

  // Inserts the note (dictations only); a refusal of both paste commands is told to the user.
  async function insert(content: string, ctx: PageOperationContext, g: number, richFlag?: boolean) {
    if (ctx.workspace) return;
    let rich = richFlag ?? true;
    if (richFlag === undefined) {
      try {
        const settings = await deps.invoke<Record<string, unknown>>("get_settings");
        rich = settings?.rich_text_enabled !== false;
      } catch (error) {
        deps.log("error", `⚠️ Failed to get settings or insert: ${(error as Error)?.message ?? error}`);
        return;
      }
      deps.log("info", `📋 Attempting to insert content (rich_text=${rich})...`);
    }
    await assertCurrent(ctx, g);
    try {
      deps.log("info", rich ? "📋 Using RTF insertion (formatted for EHRs)" : "📋 Using plain text insertion (markdown stripped)");
      const outcome = await deps.invoke(rich ? "paste_markdown_as_rtf" : "paste_markdown_as_plain", { markdown: content, context: contextOnly(ctx) });
      deps.log("info", `📋 ${insertionOutcomeText(outcome)}`);
      await assertCurrent(ctx, g);
      return;
    } catch (error) {
      if (error instanceof OperationCancelledError) throw error;
      deps.log("error", `❌ Failed to insert content: ${error}`);
    }
    await assertCurrent(ctx, g);
    try {
      const outcome = await deps.invoke("paste_markdown_as_plain", { markdown: content, context: contextOnly(ctx) });
      deps.log("info", `📋 Fallback: ${insertionOutcomeText(outcome)}`);
      await assertCurrent(ctx, g);
    } catch (error) {
      if (error instanceof OperationCancelledError) throw error;
      deps.log("error", `❌ Fallback insertion also failed: ${error}`);
      await quiet(
        deps.invoke("report_recording_error", {
          context: contextOnly(ctx),
          message: "Your note is saved but could not be inserted. Open it in Quillharbor to copy it.",
        }),
      );
    }
  }

  async function appendToCloud(noteId: string, prompt: PromptRecord, content: string, ctx: PageOperationContext, g: number) {
    try {
      await appendMessages(noteId, prompt, content, ctx, g);
    } catch (error) {
      if (!(error instanceof OperationCancelledError)) deps.log("error", `Failed to save generated content: ${errorMessage(error)}`);
      throw error;
    }
    deps.log("info", `🔐 Successfully saved encrypted messages to conversation ${noteId}`);
  }

  async function appendMessages(noteId: string, prompt: PromptRecord, content: string, ctx: PageOperationContext, g: number) {
    const uid = ctx.userId;
    await assertCurrent(ctx, g);
    const path = layout.conversation(uid, noteId);
    const stored = await cloudWrite(deps.db().getDoc(path));
    await assertCurrent(ctx, g);
    if (!stored) throw new Error(`Conversation ${noteId} not found`);
    const record = await decodeNoteDocument(stored.data as Record<string, unknown>, uid);
    const at = now().toISOString();
    const messages = [
      ...(Array.isArray(record.messages) ? record.messages : []),
      { role: "user", content: prompt.content || `Generate a ${prompt.name}`, prompt: { name: prompt.name, id: prompt.id }, created: at },
      { role: "assistant", content, streaming: false, completed: true, created: at },
    ];
    const next = { ...record, messages, updated: at };
    const doc = await encodeNoteDocument(next, uid, now());
    await cloudWrite(deps.db().updateDoc(path, { ...doc }));
    await assertCurrent(ctx, g);
    try {
      deps.upsertOptimistic(uid, next);
    } catch {
      // Ignored.
    }
  }

  async function saveLocalFallback(content: string, prompt: PromptRecord, ctx: PageOperationContext, g: number) {
    try {
      await assertCurrent(ctx, g);
      await addLocal(`${prompt.name} - ${localDateTime(now())}`, content, prompt.name, ctx.userId, ctx);
      await assertCurrent(ctx, g);
      return true;
    } catch (error) {
      if (error instanceof OperationCancelledError) throw error;
      deps.log("error", `Failed to save durable local fallback: ${(error as Error)?.message ?? error}`);
      return false;
    }
  }

  async function readBody(response: WebResponse, uid: string, g: number) {
    const text = await withTimeout(response.text(), STREAM_TIMEOUT, "Stream read timeout");
    if (!isGenerationCurrent(g, uid)) throw new Error("Generation cancelled");
    return text.trim();
  }

  async function normalize(content: string) {
    try {
      const answer = await deps.invoke<unknown>("normalize_generated_content", { content });
      return typeof answer === "string" ? answer : content;
    } catch {
      return content;
    }
  }

  async function generateCloud(noteId: string, transcript: string, prompt: PromptRecord, ctx: PageOperationContext, g: number): Promise<Result> {
    try {
      return await callGenerationApi(noteId, transcript, prompt, ctx, g);
    } catch (error) {
      if (error instanceof OperationCancelledError) throw error;
      const message = errorMessage(error);
      deps.log("error", `Error calling Quillharbor generation: ${message}`);
      return { success: false, error: message };
    }
  }

  async function callGenerationApi(noteId: string, transcript: string, prompt: PromptRecord, ctx: PageOperationContext, g: number): Promise<Result> {
    const uid = ctx.userId;
    await assertCurrent(ctx, g);
    if (!isGenerationCurrent(g, uid) || !(await validateBackendContext(uid, false))) return { success: false, error: "Generation cancelled" };
    const chunks = transcript
      .split(/\n+/)
      .filter((t) => t !== "")
      .map((t, timestamp) => ({ text: t.trim(), timestamp }));
    deps.log("info", `🔗 Calling Quillharbor API: convo=${noteId}, prompt=${prompt.id}`);
    deps.log("info", `📝 Transcript chunks: ${chunks.length} lines`);
    await assertCurrent(ctx, g);
    const at = now().toISOString();
    const response = await deps.webFetch(deps.generateUrl, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: {
        prompt: { ...prompt, content: prompt.content ? `${prompt.content}\n\n${DESKTOP_OUTPUT_REQUIREMENTS}` : DESKTOP_OUTPUT_REQUIREMENTS },
        conversation: {
          id: noteId,
          medicalContext: { transcript: { chunks, language: "en", translating: false }, additionalContext: additionalContext(uid) },
          messages: [],
          name: localDateTime(now()),
          created: at,
          updated: at,
          folderId: null,
          type: "data",
        },
      },
    });
    await assertCurrent(ctx, g);
    if (!response.ok) {
      const body = await response.text().catch(() => "Unknown error");
      deps.log("error", `❌ Quillharbor API failed ${response.status}: ${body}`);
      return { success: false, error: `HTTP ${response.status}: ${body}` };
    }
    deps.log("info", `✅ Quillharbor API responded with status ${response.status}`);
    let content: string;
    try {
      content = await readBody(response, uid, g);
    } catch (error) {
      const message = (error as Error)?.message || "Unknown stream error";
      deps.log("error", `❌ Stream processing failed: ${message}`);
      return { success: false, error: message };
    }
    if (!content) {
      deps.log("error", "❌ Stream processing failed: No content");
      return { success: false, error: "No generated content" };
    }
    content = await normalize(content);
    deps.log("info", `📄 Generated content received: ${content.length} characters`);
    if (!isGenerationCurrent(g, uid)) return { success: false, error: "Generation cancelled" };
    await insert(content, ctx, g);
    try {
      if (!(await validateBackendContext(uid, false))) throw new Error("Generation cancelled");
      deps.log("info", "💾 Saving encrypted content to Firestore...");
      await appendToCloud(noteId, prompt, content, ctx, g);
      deps.log("info", `✅ Content saved successfully to conversation ${noteId}`);
      deps.announceSavedNote(ctx);
    } catch (error) {
      if (error instanceof OperationCancelledError) throw error;
      deps.log("warn", `⚠️ Failed to save generated content (insertion already attempted): ${(error as Error)?.message ?? error}`);
      if (!(await saveLocalFallback(content, prompt, ctx, g))) return { success: false, error: "Generated content could not be persisted" };
    }
    deps.log("info", `🎉 Generation completed: ${content.length} chars`);
    return { success: true, contentLength: content.length };
  }

  const errorMessage = (error: unknown) =>
    typeof error === "string" ? error : (error as Error)?.message || "Unknown error";

  // Local AI can serve this note: the core reports it available and a local model is downloaded.
  async function shouldUseLocalAi(): Promise<boolean> {
    try {
      if (!(await deps.localAi.isAvailable())) return false;
      return downloadedLocalModels(await deps.invoke<unknown>("get_available_models")).length > 0;
    } catch {
      return false;
    }
  }

  // Starts the local server with the preferred downloaded model unless it already runs.
  async function ensureLocalServer() {
    let running = false;
    try {
      const status = await deps.localAi.getStatus();
      deps.log("info", `🔍 Uzu status: running=${status.is_running}, model_loaded=${status.model_loaded}`);
      running = status.is_running === true;
    } catch (error) {
      deps.log("warn", `⚠️ Could not check Uzu status: ${errorMessage(error)}`);
    }
    if (running) {
      deps.log("info", "✅ Uzu already running with model loaded");
      return;
    }
    try {
      deps.log("info", "🚀 Initializing Uzu and loading model...");
      await deps.localAi.initialize();
      deps.log("info", "✅ Uzu client initialized");
      deps.log("info", "📋 Fetching available models...");
      const models = downloadedLocalModels(await deps.invoke<unknown>("get_available_models"));
      deps.log("info", `🔎 Downloaded Uzu models: ${models.map((m) => m.name).join(", ")}`);
      const model = preferredModel(models);
      if (!model) throw new Error("No Uzu model downloaded. Please download a model in Settings → Privacy Mode.");
      const path = await deps.invoke<string>("get_model_path", { modelId: model.id });
      deps.log("info", `📦 Selected Uzu model: ${model.name} (ID: ${model.id})`);
      deps.log("info", `📂 Model path: ${path}`);
      deps.log("info", `📂 Model filename: ${model.filename}`);
      deps.log("info", "🚀 Starting Uzu sidecar with this model...");
      await deps.localAi.start(path);
      deps.log("info", "✅ Uzu sidecar started with model loaded");
    } catch (error) {
      deps.log("error", `❌ Failed to initialize Uzu: ${errorMessage(error)}`);
      throw error;
    }
  }

  async function generateWithLocalAi(transcript: string, prompt: PromptRecord, ctx: PageOperationContext, g: number): Promise<Result> {
    const uid = ctx.userId;
    try {
      await assertCurrent(ctx, g);
      deps.log("info", `Using local AI - generating locally with template: ${prompt.name}`);
      await ensureLocalServer();
      deps.log("info", "🤖 Generating medical note with Uzu...");
      deps.log("info", `📝 Template: ${prompt.name}`);
      deps.log("info", `📝 Calling uzuClient.generateMedicalNote with transcript_len=${transcript.length}`);
      const answer = await deps.localAi.generateMedicalNote(transcript, prompt.name, prompt.content);
      const content = await normalize(String(answer ?? "").trim());
      if (!isGenerationCurrent(g, uid) || !(await validateBackendContext(uid, true))) return { success: false, error: "Generation cancelled" };
      if (!content) return { success: false, error: "No generated content" };
      deps.log("info", `✅ Uzu generation completed: ${content.length} characters`);
      await assertCurrent(ctx, g);
      const settings = await deps.invoke<Record<string, unknown>>("get_settings");
      await assertCurrent(ctx, g);
      const rich = settings?.rich_text_enabled !== false;
      deps.log("info", `📋 Settings: rich_text_enabled=${rich}`);
      await insert(content, ctx, g, rich);
      try {
        await assertCurrent(ctx, g);
        const id = await addLocal(`${prompt.name} - ${localDateTime(now())}`, content, prompt.name, uid, ctx);
        await assertCurrent(ctx, g);
        deps.log("info", `✅ Offline note saved locally (ID: ${typeof id === "object" && id ? (id as { id?: unknown }).id : id})`);
      } catch (error) {
        if (error instanceof OperationCancelledError) throw error;
        deps.log("warn", `⚠️ Failed to save offline note locally: ${errorMessage(error)}`);
        return { success: false, error: "Generated content could not be persisted" };
      }
      return { success: true, contentLength: content.length };
    } catch (error) {
      if (error instanceof OperationCancelledError) throw error;
      const message = errorMessage(error);
      deps.log("error", `❌ Uzu generation failed: ${message}`);
      return { success: false, error: message };
    }
  }

  async function generateLocal(transcript: string, prompt: PromptRecord, ctx: PageOperationContext, g: number): Promise<Result> {
    try {
      if (!(await shouldUseLocalAi())) {
        deps.log("error", "❌ Offline AI is not available on this device");
        return { success: false, error: "Offline AI is not supported on this device. Please use cloud processing instead." };
      }
      return await generateWithLocalAi(transcript, prompt, ctx, g);
    } catch (error) {
      if (error instanceof OperationCancelledError) throw error;
      const message = errorMessage(error);
      deps.log("error", `❌ Local generation failed: ${message}`);
      return { success: false, error: message };
    }
  }

  function promptFor(t: Template): PromptRecord {
    return {
      id: t.id,
      name: t.name ?? "",
      description: t.description ?? "",
      content: t.content ?? "",
      group: t.group ?? "public",
      created: t.created ?? null,
      updated: t.updated ?? null,
    };
  }

  async function processTranscript(event: TranscriptEvent): Promise<Result> {
    if (!event?.id || typeof event.transcript !== "string" || !event.context) return { success: false, error: "Unscoped transcript event" };
    const g = generation;
    const ctx = event.context;
    if (processed.includes(event.id) || processing.has(event.id)) {
      deps.log("warn", `Duplicate event ${event.id} ignored`);
      if (!state.isProcessing && streaming.size === 0) void hideOverlay();
      return { success: false, error: "Duplicate event" };
    }
    if (event.id.startsWith("streaming-")) {
      deps.log("info", `Processing streaming event ${event.id}`);
    } else if (streaming.size > 0) {
      deps.log("warn", `Ignoring traditional event ${event.id} - streaming session active`);
      return { success: false, error: "Streaming session active" };
    } else {
      deps.log("info", `Processing traditional event ${event.id}`);
    }
    processing.add(event.id);
    let started = false;
    let completed = false;
    let kept = false;
    let copied = false;
    try {
      const cooldownLeft = PROCESSING_COOLDOWN - (now().getTime() - state.lastProcessedTime);
      const refusal = state.isProcessing
        ? "Processing already in progress"
        : cooldownLeft > 0
          ? "Processing cooldown active"
          : !event.transcript.trim()
            ? "Transcript is empty"
            : !deps.currentUid()
              ? "No authenticated Firebase user"
              : null;
      if (refusal) {
        if (refusal === "Processing already in progress") deps.log("warn", "Processing already in progress, rejecting new transcript");
        if (refusal === "Processing cooldown active") deps.log("warn", `Processing cooldown active (${cooldownLeft}ms remaining)`);
        deps.log("warn", refusal);
        void hideOverlay();
        if (refusal === "Processing already in progress" || refusal === "Processing cooldown active") {
          await keepTranscript(event, "Another note was still being made.", true);
        }
        return { success: false, error: refusal };
      }
      await assertCurrent(ctx, g);
      state.isProcessing = true;
      started = true;
      deps.log("info", "🚀 Starting transcript processing...");
      deps.log("info", `Processing transcript: len=${event.transcript.length}`);
      const aiScribe = deps.getSetting("ai_scribe_enabled") !== false;
      const templateName = String(deps.getSetting("ai_scribe_default_template") ?? "");
      const privacy = deps.getSetting("privacy_mode_enabled") === true;
      if (privacy !== ctx.privacyModeEnabled || deps.currentUid() !== ctx.userId) throw new OperationCancelledError();
      await assertCurrent(ctx, g);
      deps.log("info", `AI Scribe settings: enabled=${aiScribe}, template="${templateName}"`);
      deps.log("info", `Privacy Mode: ${privacy ? "ON - using local AI" : "OFF - using cloud API"}`);
      if (aiScribe) void quiet(deps.invoke("set_overlay_state", { state: "generating" }));

      const finishUngenerated = async (message: string | null) => {
        await assertCurrent(ctx, g);
        await saveWithoutGeneration(event, g);
        if (message) await quiet(deps.invoke("report_recording_error", { context: contextOnly(ctx), message }));
        await assertCurrent(ctx, g);
        void hideOverlay();
        completed = true;
        return { success: true };
      };
      if (!aiScribe) {
        deps.log("info", "AI Scribe disabled; saving transcript without generation");
        return await finishUngenerated(null);
      }
      if (!templateName.trim()) {
        deps.log("warn", "AI Scribe enabled but no default template set");
        return await finishUngenerated("Choose an AI Scribe template in Settings. Your transcript is available; no formatted note was generated.");
      }
      const lists = deps.templates();
      const named = [...lists.userPrompts, ...lists.defaultPrompts, ...lists.publicPrompts]
        .map((t) => (typeof t.name === "string" ? t.name.trim() : ""))
        .filter((name) => name !== "");
      deps.log("info", `Available templates: ${lists.userPrompts.length + lists.defaultPrompts.length + lists.publicPrompts.length} found`);
      deps.log("info", `Sample template names: [${named.slice(0, 5).join(", ")}]${named.length > 5 ? ` ...and ${named.length - 5} more` : ""}`);
      const template = findTemplate(lists, templateName, deps.chosenTemplateId(templateName));
      if (!template) {
        deps.log("warn", `No template matching '${templateName}' found. Please select a template in Settings.`);
        return await finishUngenerated("Your selected AI Scribe template is unavailable. Choose a template in Settings. Your transcript is available.");
      }
      const prompt = promptFor(template);
      deps.log("info", `Using template: ${prompt.name} (id: ${prompt.id})`);

      let result: Result;
      if (privacy) {
        let available: boolean;
        try {
          available = await deps.invoke<boolean>("is_privacy_mode_available");
        } catch {
          deps.log("error", "Could not check Privacy Mode availability; refusing cloud fallback");
          void hideOverlay();
          kept = await keepTranscript(event, "", false);
          return { success: false, error: "Could not check local AI availability. Privacy Mode requires local AI. Try again." };
        }
        if (!available) {
          deps.log("error", "Privacy Mode is unavailable; refusing cloud fallback");
          void hideOverlay();
          kept = await keepTranscript(event, "", false);
          return { success: false, error: "Privacy Mode is unavailable. Local AI is required." };
        }
        await assertCurrent(ctx, g);
        if (!isGenerationCurrent(g, ctx.userId) || !(await validateBackendContext(ctx.userId, true))) {
          return { success: false, error: "Generation cancelled" };
        }
        result = await generateLocal(event.transcript, prompt, ctx, g);
      } else {
        await assertCurrent(ctx, g);
        deps.log("info", `Creating Firestore conversation with template: ${prompt.name}`);
        if (!isGenerationCurrent(g, ctx.userId) || !(await validateBackendContext(ctx.userId, false))) {
          return { success: false, error: "Generation cancelled" };
        }
        await assertCurrent(ctx, g);
        let noteId: string;
        try {
          noteId = await createConversation(ctx.userId, event.transcript, prompt, additionalContext(ctx.userId));
        } catch (error) {
          if (error instanceof OperationCancelledError) throw error;
          kept = await keepTranscript(event, "", false);
          throw error;
        }
        await assertCurrent(ctx, g);
        deps.log("info", `✅ Created scribe conversation: ${noteId}`);
        deps.log("info", `🚀 Starting generation process for conversation: ${noteId}`);
        result = await generateCloud(noteId, event.transcript, prompt, ctx, g);
      }
      if (result.success) {
        deps.log("info", "🎉 Scribe processing completed successfully");
        state.lastProcessedTime = now().getTime();
        completed = true;
        return { success: true };
      }
      if (result.error === "Operation cancelled" || result.error === "Generation cancelled") return result;
      deps.log("error", `❌ Generation failed: ${result.error}`);
      void hideOverlay();
      // A failed generation of a dictation: the raw transcript goes to the clipboard and stays as a
      // local note (the main window's handler keeps its own recordings).
      if (!ctx.workspace) {
        try {
          await operationCheck(ctx);
          await deps.invoke("copy_operation_text", { content: event.transcript, context: contextOnly(ctx) });
          copied = true;
        } catch {
          // The local note still keeps it.
        }
        kept = await keepTranscript(event, "", false);
      }
      return result;
    } catch (error) {
      if (error instanceof OperationCancelledError) {
        // The core no longer runs this operation (another recording, a restart of the session):
        // unless the user discarded it (generation advanced) or another user signed in, the
        // dictated text stays as a local note.
        if (started && !completed && g === generation) kept = await keepTranscript(event, "", false);
        return { success: false, error: "Operation cancelled" };
      }
      const message = (error as Error)?.message || "Unknown error";
      deps.log("error", `❌ Failed to process transcript: ${message}`);
      void hideOverlay();
      return { success: false, error: message };
    } finally {
      processing.delete(event.id);
      if (completed) {
        processed.push(event.id);
        if (processed.length > MAX_TRACKED_EVENTS) processed.splice(0, processed.length - 50);
      }
      if (started) {
        state.isProcessing = false;
        if (!completed && isGenerationCurrent(g, ctx.userId)) {
          await quiet(
            deps.invoke("report_recording_error", {
              context: contextOnly(ctx),
              message: kept
                ? copied
                  ? "The note could not be generated. Your transcript is on the clipboard and saved as a local note."
                  : "The note could not be generated. Your transcript is saved as a local note."
                : ctx.workspace
                ? "The note could not be generated. Check your template and connection."
                : "The note could not be generated. Use Copy Last Scribe in the tray to recover the transcript. Check your template and connection.",
            }),
          );
        }
        deps.log("info", "🔄 Processing state reset");
      }
    }
  }

  return {
    state,
    operationCheck,
    processTranscript,
    processedCount: () => processed.length,
    cancelGeneration() {
      generation++;
      void deps.localAi.stop().catch(() => undefined);
    },
    addActiveStreamingSession: (id: string) => streaming.add(id),
    removeActiveStreamingSession: (id: string) => streaming.delete(id),
    clearActiveStreamingSessions: () => streaming.clear(),
    keepTranscript,
  };
}

export type ScribeProcessor = ReturnType<typeof createScribeProcessor>;
