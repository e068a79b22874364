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
import { decodeNoteDocument, encodeNoteDocument, generatedContent, storedTranscript, type NoteRecord } from "./cloud_note_document";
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
  // The generated note could not be added to its cloud note and was saved on this device instead.
  savedLocally?: boolean;
}

// A stored cloud note whose note was never generated (its generation was cut short), to be
// generated now with the template of that name (and id, when the user chose one).
export interface StoredNoteRequest {
  noteId: string;
  uid: string;
  templateName: string;
  templateId?: string | null;
  // The recording operation the note belongs to, when it is still the core's current one (a
  // generation taken up again after a reload): the work stops when that operation ends.
  context?: PageOperationContext;
}

// The cloud note a recording's generation works on, remembered while it runs so that a reload of
// the page can take it up again.
export interface GenerationInProgress {
  noteId: string;
  operationId: string;
  userId: string;
  templateName: string;
  templateId: string;
  workspace: boolean;
}

export const STORED_NOTE_BUSY = "This note is already being generated.";
export const STORED_NOTE_MISSING = "This note no longer exists.";
export const STORED_NOTE_NO_TRANSCRIPT = "This note has no transcript to generate from.";
export const STORED_NOTE_NO_TEMPLATE = "Choose a template to generate this note.";
export const STORED_NOTE_OFFLINE = "Cloud notes are unavailable in offline mode.";
export const STORED_NOTE_ACCOUNT_CHANGED = "Your account changed. Please reopen this note.";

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
  // A cloud note's generation started (true) or ended (false) in this page.
  onGenerating?: (noteId: string, active: boolean) => void;
  // The recording generation under way (null once it ended), kept beyond a reload of the page.
  rememberGeneration?: (generation: GenerationInProgress | null) => void;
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

// What one generation checks after every wait, and whom it serves: `check` throws
// OperationCancelledError once the work is no longer current; `ctx` is the recording's operation
// (none for a stored note the user generates from its view).
interface Run {
  uid: string;
  g: number;
  check: () => Promise<void>;
  ctx?: PageOperationContext;
}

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
  // Stored notes being generated from their view.
  const generatingNotes = new Set<string>();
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

  // The additional context a stored note was recorded with (the chart of its own visit).
  function storedAdditionalContext(record: NoteRecord): unknown[] {
    const stored = (record.medicalContext as { additionalContext?: unknown } | undefined)?.additionalContext;
    return Array.isArray(stored) ? stored : [];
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

  async function createConversation(
    uid: string,
    transcript: string,
    prompt: PromptRecord | null,
    additionalContext: unknown[] = [],
    id: string = crypto.randomUUID(),
  ) {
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

  async function appendToCloud(noteId: string, prompt: PromptRecord, content: string, run: Run) {
    try {
      await appendMessages(noteId, prompt, content, run);
    } catch (error) {
      if (!(error instanceof OperationCancelledError)) deps.log("error", `Failed to save generated content: ${errorMessage(error)}`);
      throw error;
    }
    deps.log("info", `🔐 Successfully saved encrypted messages to conversation ${noteId}`);
  }

  async function appendMessages(noteId: string, prompt: PromptRecord, content: string, run: Run) {
    const uid = run.uid;
    await run.check();
    const path = layout.conversation(uid, noteId);
    const stored = await cloudWrite(deps.db().getDoc(path));
    await run.check();
    if (!stored) throw new Error(`Conversation ${noteId} not found`);
    const record = await decodeNoteDocument(stored.data as Record<string, unknown>, uid);
    const at = now().toISOString();
    const messages = [
      ...(Array.isArray(record.messages) ? record.messages : []),
      { role: "user", content: prompt.content || `Generate a ${prompt.name}`, prompt: { name: prompt.name, id: prompt.id }, created: at },
      { role: "assistant", content, streaming: false, completed: true, created: at },
    ];
    const next = { ...record, prompt, messages, updated: at };
    const doc = await encodeNoteDocument(next, uid, now());
    await cloudWrite(deps.db().updateDoc(path, { ...doc }));
    await run.check();
    try {
      deps.upsertOptimistic(uid, next);
    } catch {
      // Ignored.
    }
  }

  async function saveLocalFallback(content: string, prompt: PromptRecord, run: Run) {
    try {
      await run.check();
      await addLocal(`${prompt.name} - ${localDateTime(now())}`, content, prompt.name, run.uid, run.ctx);
      await run.check();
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

  async function generateCloud(noteId: string, transcript: string, prompt: PromptRecord, run: Run, stored?: NoteRecord): Promise<Result> {
    try {
      return await callGenerationApi(noteId, transcript, prompt, run, stored);
    } catch (error) {
      if (error instanceof OperationCancelledError) throw error;
      const message = errorMessage(error);
      deps.log("error", `Error calling Quillharbor generation: ${message}`);
      return { success: false, error: message };
    }
  }

  // `stored`: the note record of a stored note, whose name, creation time and chart context the
  // request carries (a recording's are those of now).
  async function callGenerationApi(noteId: string, transcript: string, prompt: PromptRecord, run: Run, stored?: NoteRecord): Promise<Result> {
    const { uid, g } = run;
    await run.check();
    if (!isGenerationCurrent(g, uid) || !(await validateBackendContext(uid, false))) return { success: false, error: "Generation cancelled" };
    const chunks = transcript
      .split(/\n+/)
      .filter((t) => t !== "")
      .map((t, timestamp) => ({ text: t.trim(), timestamp }));
    deps.log("info", `🔗 Calling Quillharbor API: convo=${noteId}, prompt=${prompt.id}`);
    deps.log("info", `📝 Transcript chunks: ${chunks.length} lines`);
    const context = stored ? storedAdditionalContext(stored) : additionalContext(uid);
    await run.check();
    const at = now().toISOString();
    const response = await deps.webFetch(deps.generateUrl, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: {
        prompt: { ...prompt, content: prompt.content ? `${prompt.content}\n\n${DESKTOP_OUTPUT_REQUIREMENTS}` : DESKTOP_OUTPUT_REQUIREMENTS },
        conversation: {
          id: noteId,
          medicalContext: { transcript: { chunks, language: "en", translating: false }, additionalContext: context },
          messages: [],
          name: typeof stored?.name === "string" && stored.name ? stored.name : localDateTime(now()),
          created: typeof stored?.created === "string" ? stored.created : at,
          updated: at,
          folderId: null,
          type: "data",
        },
      },
    });
    await run.check();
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
    if (run.ctx) await insert(content, run.ctx, g);
    let savedLocally = false;
    try {
      if (!(await validateBackendContext(uid, false))) throw new Error("Generation cancelled");
      deps.log("info", "💾 Saving encrypted content to Firestore...");
      await appendToCloud(noteId, prompt, content, run);
      deps.log("info", `✅ Content saved successfully to conversation ${noteId}`);
      deps.announceSavedNote(run.ctx);
    } catch (error) {
      if (error instanceof OperationCancelledError) throw error;
      deps.log("warn", `⚠️ Failed to save generated content (insertion already attempted): ${(error as Error)?.message ?? error}`);
      if (!(await saveLocalFallback(content, prompt, run))) return { success: false, error: "Generated content could not be persisted" };
      savedLocally = true;
    }
    deps.log("info", `🎉 Generation completed: ${content.length} chars`);
    return savedLocally ? { success: true, contentLength: content.length, savedLocally } : { success: true, contentLength: content.length };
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
        // The note is known as being generated here before its document exists, so the list never
        // shows it as not generated while this page still works on it.
        const noteId = crypto.randomUUID();
        deps.onGenerating?.(noteId, true);
        deps.rememberGeneration?.({
          noteId,
          operationId: ctx.operationId,
          userId: ctx.userId,
          templateName: prompt.name,
          templateId: prompt.id,
          workspace: ctx.workspace === true,
        });
        try {
          try {
            await createConversation(ctx.userId, event.transcript, prompt, additionalContext(ctx.userId), noteId);
          } catch (error) {
            if (error instanceof OperationCancelledError) throw error;
            kept = await keepTranscript(event, "", false);
            throw error;
          }
          await assertCurrent(ctx, g);
          deps.log("info", `✅ Created scribe conversation: ${noteId}`);
          deps.log("info", `🚀 Starting generation process for conversation: ${noteId}`);
          result = await generateCloud(noteId, event.transcript, prompt, { uid: ctx.userId, g, ctx, check: () => assertCurrent(ctx, g) });
        } finally {
          deps.rememberGeneration?.(null);
          deps.onGenerating?.(noteId, false);
        }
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

  // Generates the note of a stored cloud note that holds only its transcript (its generation was
  // cut short by a reload or a restart, or it was saved without one) and adds it to that same note,
  // as after a recording; nothing is inserted anywhere. The transcript stays in the note whatever
  // happens.
  async function generateStoredNote(request: StoredNoteRequest): Promise<Result> {
    const { noteId, uid } = request;
    if (generatingNotes.has(noteId)) return { success: false, error: STORED_NOTE_BUSY };
    if (deps.currentUid() !== uid) return { success: false, error: STORED_NOTE_ACCOUNT_CHANGED };
    if (deps.getSetting("privacy_mode_enabled") === true) return { success: false, error: STORED_NOTE_OFFLINE };
    const lists = deps.templates();
    const all = [...lists.userPrompts, ...lists.defaultPrompts, ...lists.publicPrompts];
    const template =
      (request.templateId ? all.find((t) => t.id === request.templateId && t.name?.trim() === request.templateName.trim()) : undefined) ??
      findTemplate(lists, request.templateName, deps.chosenTemplateId(request.templateName));
    if (!request.templateName.trim() || !template) return { success: false, error: STORED_NOTE_NO_TEMPLATE };
    const g = generation;
    const ctx = request.context;
    const run: Run = {
      uid,
      g,
      check: async () => {
        if (ctx) await assertCurrent(ctx, g);
        if (!isGenerationCurrent(g, uid) || !(await validateBackendContext(uid, false))) throw new OperationCancelledError();
      },
    };
    generatingNotes.add(noteId);
    deps.onGenerating?.(noteId, true);
    try {
      await run.check();
      const stored = await cloudWrite(deps.db().getDoc(layout.conversation(uid, noteId)));
      await run.check();
      if (!stored) return { success: false, error: STORED_NOTE_MISSING };
      const record = await decodeNoteDocument(stored.data as Record<string, unknown>, uid);
      const done = generatedContent(record);
      // Generated meanwhile (on another device, say): nothing is left to do.
      if (done.trim()) return { success: true, contentLength: done.length };
      const transcript = storedTranscript(record);
      if (!transcript.trim()) return { success: false, error: STORED_NOTE_NO_TRANSCRIPT };
      const prompt = promptFor(template);
      deps.log("info", `Generating the note of stored conversation ${noteId} with template: ${prompt.name} (id: ${prompt.id})`);
      const result = await generateCloud(noteId, transcript, prompt, run, record);
      if (!result.success && result.error !== "Generation cancelled") deps.log("error", `❌ Generation failed: ${result.error}`);
      return result;
    } catch (error) {
      if (error instanceof OperationCancelledError) return { success: false, error: "Generation cancelled" };
      const message = errorMessage(error);
      deps.log("error", `❌ Failed to generate the stored note: ${message}`);
      return { success: false, error: message };
    } finally {
      generatingNotes.delete(noteId);
      deps.onGenerating?.(noteId, false);
    }
  }

  return {
    state,
    operationCheck,
    processTranscript,
    generateStoredNote,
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
