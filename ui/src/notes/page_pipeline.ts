// The main page's note pipeline: the template store, the processor over the core, the web API and
// the cloud database, and the two transcript handlers registered while a user is signed in.
import { toast } from "sonner";
import { invoke, listen } from "../lib/bridge";
import { webApi, webApiUrl } from "../cloud/config";
import { identity } from "../cloud/identity";
import { cloudDatabase } from "../cloud/database/firestore";
import { forwardLog } from "../cloud/redact";
import { authorizedWebFetch } from "../cloud/web_fetch";
import { onAccountClear } from "../stores/account";
import { settings } from "../stores/page_stores";
import { createScribeProcessor, unwrapContextPayload } from "./pipeline";
import { chosenTemplateId, createTemplateStore } from "./templates";

export const templates = createTemplateStore(cloudDatabase);

export const scribe = createScribeProcessor({
  invoke: (command, args) => invoke(command, args ?? {}),
  getSetting: (key) => settings.getSetting(key),
  templates: () => templates.lists(),
  chosenTemplateId,
  currentUid: () => identity().currentUser?.uid ?? null,
  db: cloudDatabase,
  webFetch: authorizedWebFetch,
  generateUrl: webApiUrl(webApi.generate),
  // The core of this platform has no local language model server; the pipeline refuses privacy-mode
  // generation before it gets here.
  localGenerate: async () => ({ error: "Local AI is unavailable on this device." }),
  log: (level, message) => void forwardLog(level, message),
  announceSavedNote: () => window.dispatchEvent(new Event("quillharbor-note-saved")),
  upsertOptimistic: () => undefined,
});

onAccountClear(() => scribe.cancelGeneration());
onAccountClear(() => templates.clear(), true);

// Registers the transcript handlers for `uid`; answers the function that removes them.
export function mountTranscriptHandlers(uid: string): () => void {
  let live = true;
  const seen: string[] = [];
  const off: (() => void)[] = [];
  const keep = (p: Promise<() => void>) => p.then((u) => (live ? off.push(u) : u())).catch(() => undefined);
  const privacy = () => settings.getSetting("privacy_mode_enabled") === true;

  keep(
    listen<unknown>("workspace-transcript", async (m) => {
      const event = unwrapContextPayload(m.payload);
      if (!live || !event || event.context.userId !== uid || seen.includes(event.id)) return;
      seen.push(event.id);
      if (seen.length > 100) seen.shift();
      const context = { ...event.context, privacyModeEnabled: privacy(), workspace: true };
      const result = await scribe.processTranscript({ ...event, context });
      try {
        if (result.error === "Duplicate event") return;
        if (!result.success && result.error !== "Operation cancelled" && result.error !== "Generation cancelled") {
          try {
            await invoke("add_local_scribe", {
              title: `Transcript · ${new Date().toLocaleDateString()}`,
              content: event.transcript,
              templateName: null,
              expectedUserId: uid,
            });
            window.dispatchEvent(new Event("quillharbor-note-saved"));
            toast.error("Your transcript is saved locally. The formatted note could not be generated.");
          } catch {
            toast.error("We couldn’t save this note. Your transcript is still here—copy it before leaving.");
          }
        }
      } finally {
        if (result.error !== "Duplicate event") await invoke("finish_streaming_output", { context: event.context }).catch(() => undefined);
      }
    }),
  );
  keep(
    listen<unknown>("quillharbor-push-transcript", async (m) => {
      const event = unwrapContextPayload(m.payload);
      if (!live || !event) return;
      const result = await scribe.processTranscript({ ...event, context: { ...event.context, privacyModeEnabled: privacy() } });
      if (!result.success && result.error !== "Duplicate event" && result.error !== "Operation cancelled") {
        await invoke("complete_recording_operation", { context: event.context }).catch(() => undefined);
      }
    }),
  );
  const stopTemplates = templates.subscribe(uid);
  return () => {
    live = false;
    off.splice(0).forEach((u) => u());
    stopTemplates();
  };
}
