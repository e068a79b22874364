// A recording whose note an earlier copy of this page was preparing when the page was reloaded.
// The core still shows the visit as "generating" (a phase only the page's pipeline sets), but no
// page works on it any more: Home would say "Preparing your note…" for ever. The first mount of
// the next load takes it up: when it remembers the cloud note that generation worked on, it
// generates that same note again (nothing is inserted anywhere); otherwise, and when the note was
// never written, it keeps the transcript as a local note. Either way the visit then ends, and a
// note left without its generated text can still be generated from My notes.
import {
  contextOnly,
  parseOperationContext,
  STORED_NOTE_MISSING,
  type GenerationInProgress,
  type PageOperationContext,
  type Result,
  type StoredNoteRequest,
} from "./pipeline";

export const CUT_SHORT_NOT_GENERATED =
  "The note of your last recording was not generated. Its transcript is kept: open the note in My notes to generate it.";
export const CUT_SHORT_KEPT_LOCALLY = "Your transcript is saved locally. The formatted note could not be generated.";
export const CUT_SHORT_NOT_INSERTED =
  "The note of your last dictation is in My notes: it was made after the page reloaded, so it was not inserted.";

export type CutShortOutcome = "none" | "generated" | "not-generated" | "kept-locally";

export interface CutShortDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  // This page's pipeline is working on a transcript.
  busy: () => boolean;
  privacy: () => boolean;
  remembered: () => GenerationInProgress | null;
  forget: () => void;
  generate: (request: StoredNoteRequest) => Promise<Result>;
  // A local note was saved for the user; a failure to make the note is shown on Home.
  announceSaved: () => void;
  showError: (message: string) => void;
  localDate?: () => string;
}

interface Snapshot {
  phase?: unknown;
  operationId?: unknown;
  transcript?: unknown;
}

export async function takeUpCutShortGeneration(deps: CutShortDeps, uid: string): Promise<CutShortOutcome> {
  const remembered = deps.remembered();
  deps.forget();
  let snapshot: Snapshot | null;
  let context: PageOperationContext;
  try {
    snapshot = await deps.invoke<Snapshot | null>("get_companion_snapshot");
    if (snapshot?.phase !== "generating" || typeof snapshot.operationId !== "string" || deps.busy()) return "none";
    const generations = parseOperationContext({ ...(await deps.invoke<object>("get_operation_context")), operationId: snapshot.operationId });
    if (!generations || generations.userId !== uid) return "none";
    if ((await deps.invoke<boolean>("validate_operation_context", { context: generations })) !== true || deps.busy()) return "none";
    context = { ...generations, privacyModeEnabled: deps.privacy(), workspace: true };
  } catch {
    return "none";
  }
  let outcome: CutShortOutcome = "not-generated";
  try {
    if (remembered && remembered.operationId === context.operationId && remembered.userId === uid && !context.privacyModeEnabled) {
      const result = await deps.generate({
        noteId: remembered.noteId,
        uid,
        templateName: remembered.templateName,
        templateId: remembered.templateId,
        context,
      });
      if (result.success) outcome = "generated";
      else if (result.error === "Generation cancelled") return "none";
      else if (result.error !== STORED_NOTE_MISSING) outcome = "not-generated";
      else outcome = (await keepLocally(deps, uid, snapshot.transcript)) ? "kept-locally" : "not-generated";
    } else {
      // No cloud note is known to hold the transcript (privacy mode, or the page went before it
      // was written): it is kept on this device.
      outcome = (await keepLocally(deps, uid, snapshot.transcript)) ? "kept-locally" : "not-generated";
    }
  } finally {
    await deps.invoke("finish_streaming_output", { context: contextOnly(context) }).catch(() => undefined);
  }
  // A dictation's note is never pasted this late, into whatever has the focus now.
  if (outcome === "generated" && remembered?.workspace === false) deps.showError(CUT_SHORT_NOT_INSERTED);
  if (outcome === "kept-locally") deps.showError(CUT_SHORT_KEPT_LOCALLY);
  if (outcome === "not-generated") deps.showError(CUT_SHORT_NOT_GENERATED);
  return outcome;
}

async function keepLocally(deps: CutShortDeps, uid: string, transcript: unknown): Promise<boolean> {
  if (typeof transcript !== "string" || !transcript.trim()) return false;
  try {
    await deps.invoke("add_local_scribe", {
      title: `Transcript · ${deps.localDate?.() ?? new Date().toLocaleDateString()}`,
      content: transcript,
      templateName: null,
      expectedUserId: uid,
    });
    deps.announceSaved();
    return true;
  } catch {
    return false;
  }
}
