// The main page's notes: the template store, the cloud note store, the local AI client, the pulled
// chart context, the processor over the core, the web API and the cloud database, and the two
// transcript handlers registered while a user is signed in.
import { invoke, listen } from "../lib/bridge";
import { createStore } from "../lib/store";
import { webApi, webApiUrl } from "../cloud/config";
import { identity } from "../cloud/identity";
import { cloudDatabase } from "../cloud/database/shared";
import { forwardLog } from "../cloud/redact";
import { authorizedWebFetch } from "../cloud/web_fetch";
import { onAccountClear } from "../stores/account";
import { companion, settings } from "../stores/page_stores";
import { workspaceRecording } from "../home/workspace_recording";
import { createEmrContextStore, createSmartEmr } from "../emr/smart_emr";
import { createCloudNoteStore } from "./cloud_note_store";
import { createLocalAiClient } from "./local_ai";
import { createScribeProcessor, unwrapContextPayload, type GenerationInProgress, type PageOperationContext } from "./pipeline";
import { takeUpCutShortGeneration } from "./cut_short";
import { deliverPushedTranscript } from "./pushed_transcript";
import { chosenTemplateId, createTemplateStore } from "./templates";

const currentUid = () => identity().currentUser?.uid ?? null;
const call = <T,>(command: string, args?: Record<string, unknown>) => invoke<T>(command, args ?? {});

export const templates = createTemplateStore(cloudDatabase);
export const cloudNotes = createCloudNoteStore(cloudDatabase);
export const localAi = createLocalAiClient(call);
export const emrContext = createEmrContextStore((status) => call("notify_emr_context_status", status));
export const smartEmr = createSmartEmr({
  invoke: call,
  webFetch: authorizedWebFetch,
  smartPullUrl: webApiUrl(webApi.smartPull),
  inPlaceUrl: webApiUrl(webApi.generateInPlace),
  currentUid,
  privacy: () => settings.getSetting("privacy_mode_enabled") === true,
  emr: emrContext,
  currentOperation: () => companion.store.get().snapshot?.operationId ?? null,
});

// The pulled chart belongs to one visit: the start of a later visit drops it.
companion.store.subscribe(() => emrContext.observeOperation(companion.store.get().snapshot?.operationId ?? null));

// Privacy mode keeps chart text away from the web API: turning it on drops the pulled chart.
settings.store.subscribe(() => {
  if (settings.getSetting("privacy_mode_enabled") === true && emrContext.store.get().attached) emrContext.clear();
});

// The cloud notes whose note this page is generating now (after a recording, or from a note's view).
export const generatingNotes = createStore<{ ids: string[] }>({ ids: [] });
const markGenerating = (noteId: string, active: boolean) => {
  const ids = generatingNotes.get().ids.filter((id) => id !== noteId);
  generatingNotes.set({ ids: active ? [...ids, noteId] : ids });
};

// The recording generation under way, kept for the tab beyond a reload of the page.
const IN_PROGRESS_KEY = "quillharbor-note-generation";
function rememberGeneration(generation: GenerationInProgress | null) {
  try {
    if (generation) sessionStorage.setItem(IN_PROGRESS_KEY, JSON.stringify(generation));
    else sessionStorage.removeItem(IN_PROGRESS_KEY);
  } catch {
    // Without the tab's storage a reload keeps the transcript instead (cut_short.ts).
  }
}
function rememberedGeneration(): GenerationInProgress | null {
  try {
    const value = JSON.parse(sessionStorage.getItem(IN_PROGRESS_KEY) ?? "null") as Partial<GenerationInProgress> | null;
    const text = (v: unknown) => typeof v === "string" && v !== "";
    if (!value || !text(value.noteId) || !text(value.operationId) || !text(value.userId) || typeof value.templateName !== "string") return null;
    return { ...value, templateId: typeof value.templateId === "string" ? value.templateId : "", workspace: value.workspace === true } as GenerationInProgress;
  } catch {
    return null;
  }
}

export const announceSavedNote = (context?: PageOperationContext) => workspaceRecording.announceSavedNote(context);

export const scribe = createScribeProcessor({
  invoke: call,
  getSetting: (key) => settings.getSetting(key),
  templates: () => templates.lists(),
  chosenTemplateId,
  currentUid,
  db: cloudDatabase,
  webFetch: authorizedWebFetch,
  generateUrl: webApiUrl(webApi.generate),
  localAi,
  chartContext: (uid) => emrContext.contextFor(uid),
  log: (level, message) => void forwardLog(level, message),
  announceSavedNote,
  onGenerating: markGenerating,
  rememberGeneration,
  upsertOptimistic: (uid, record) =>
    cloudNotes.upsertOptimistic(uid, {
      ...record,
      id: String(record.id),
      created: record.created ?? null,
      updated: record.updated ?? null,
      archived: record.archived ?? false,
      __pending: true,
      __decryptError: false,
      __wasEncrypted: true,
    }),
});

onAccountClear(() => scribe.cancelGeneration());
onAccountClear(() => cloudNotes.clear());
onAccountClear(() => emrContext.clear());
onAccountClear(() => templates.clear(), true);

let tookUpCutShort = false;

// Registers the transcript handlers for `uid`; answers the function that removes them.
export function mountTranscriptHandlers(uid: string): () => void {
  let live = true;
  const seen: string[] = [];
  const off: (() => void)[] = [];
  const keep = (p: Promise<() => void>) => p.then((u) => (live ? off.push(u) : u())).catch(() => undefined);
  const privacy = () => settings.getSetting("privacy_mode_enabled") === true;
  const stillHere = () => live && currentUid() === uid;

  keep(
    listen<unknown>("workspace-transcript", async (m) => {
      const event = unwrapContextPayload(m.payload);
      if (!live || !event || event.context.userId !== uid || seen.includes(event.id)) return;
      seen.push(event.id);
      if (seen.length > 100) seen.shift();
      const context: PageOperationContext = { ...event.context, privacyModeEnabled: privacy(), workspace: true };
      workspaceRecording.set({ owner: uid, phase: "processing", transcript: event.transcript, error: null });
      let duplicate = false;
      try {
        const result = await scribe.processTranscript({ ...event, context });
        if (result.error === "Duplicate event") {
          duplicate = true;
          return;
        }
        if (!stillHere()) return;
        if (result.success) {
          workspaceRecording.set({ phase: "complete" });
        } else if (result.error !== "Operation cancelled" && result.error !== "Generation cancelled") {
          await call("add_local_scribe", {
            title: `Transcript · ${new Date().toLocaleDateString()}`,
            content: event.transcript,
            templateName: null,
            expectedUserId: uid,
          });
          announceSavedNote(context);
          workspaceRecording.set({ phase: "error", error: "Your transcript is saved locally. The formatted note could not be generated." });
        }
      } catch {
        if (currentUid() === uid) {
          workspaceRecording.set({ phase: "error", error: "We couldn’t save this note. Your transcript is still here—copy it before leaving." });
        }
      } finally {
        if (!duplicate) await call("finish_streaming_output", { context: event.context }).catch(() => undefined);
      }
    }),
  );
  keep(
    listen<unknown>("quillharbor-push-transcript", async (m) => {
      const event = unwrapContextPayload(m.payload);
      if (!live || !event) return;
      await deliverPushedTranscript(
        {
          processTranscript: (e) => scribe.processTranscript(e),
          completeOperation: (context) => call("complete_recording_operation", { context }),
        },
        { ...event, context: { ...event.context, privacyModeEnabled: privacy() } },
      ).catch(() => undefined);
    }),
  );
  const stopTemplates = templates.subscribe(uid);
  // Once a page load: a generation an earlier copy of this page left behind.
  if (!tookUpCutShort) {
    tookUpCutShort = true;
    void takeUpCutShortGeneration(
      {
        invoke: call,
        busy: () => scribe.state.isProcessing,
        privacy,
        remembered: rememberedGeneration,
        forget: () => rememberGeneration(null),
        generate: (request) => scribe.generateStoredNote(request),
        announceSaved: () => workspaceRecording.announceSavedNote({ workspace: true, userId: uid }),
        showError: (error) => {
          if (stillHere()) workspaceRecording.set({ owner: uid, phase: "error", error });
        },
      },
      uid,
    );
  }
  return () => {
    live = false;
    off.splice(0).forEach((u) => u());
    stopTemplates();
  };
}
