// A dictation's transcript pushed by the core for a note ("quillharbor-push-transcript"): the core
// keeps the recording operation current until the page hands it back, so every ending of the note
// pipeline (a note made, none made, a refusal, a failure, a cancellation, a thrown error) completes
// it exactly once. Only a duplicate of an event already being handled leaves it to the first.
import { contextOnly, type OperationContext, type TranscriptEvent } from "./pipeline";

export interface PushedTranscriptDeps {
  processTranscript(event: TranscriptEvent): Promise<{ success: boolean; error?: string }>;
  completeOperation(context: OperationContext): Promise<unknown>;
}

export async function deliverPushedTranscript(deps: PushedTranscriptDeps, event: TranscriptEvent) {
  let duplicate = false;
  try {
    const result = await deps.processTranscript(event);
    duplicate = result.error === "Duplicate event";
    return result;
  } finally {
    if (!duplicate) await deps.completeOperation(contextOnly(event.context)).catch(() => undefined);
  }
}
