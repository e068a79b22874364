// The RecordingReadinessStore: whether the page may start a recording. It holds the operating
// system's answers for the microphone and for inserting into other applications, whether a speech
// model is downloaded and selected, prepares a model in one step when none is, and turns call audio
// on. Every operation answers instead of rejecting; failures become the store's texts.
import { createStore, type Store } from "../lib/store";
import { enableCallAudio } from "./call_audio";

export type PermissionState = "granted" | "not_required" | "not_determined" | "restricted" | "unknown" | string;

export interface ReadinessState {
  checked: boolean;
  mac: boolean;
  microphone: PermissionState;
  callAudioSupported: boolean;
  accessibility: PermissionState;
  modelReady: boolean;
  preparing: boolean;
  progress: number;
  error: string | null;
  permissionError: string | null;
  preparationAttempted: boolean;
}

export interface ModelInfo {
  id: string;
  is_downloaded: boolean;
  engine_type: string;
}

export interface ReadinessDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  listen: <T>(event: string, handler: (payload: T) => void) => Promise<() => void>;
  isMac: () => boolean;
  // Reloads the settings mirror after a change of model or call audio.
  refreshSettings: () => Promise<void>;
}

export const PERMISSIONS_CHECK_FAILED = "Couldn’t check permissions. Try again.";
export const READINESS_CHECK_FAILED = "Couldn’t check recording readiness. Try again.";
export const PREPARATION_INTERRUPTED = "Transcription preparation was interrupted. Check your connection and try again.";

export const initialReadiness = (): ReadinessState => ({
  checked: false,
  mac: false,
  microphone: "unknown",
  callAudioSupported: false,
  accessibility: "unknown",
  modelReady: false,
  preparing: false,
  progress: 0,
  error: null,
  permissionError: null,
  preparationAttempted: false,
});

export function isPermissionReady(state: PermissionState): boolean {
  return state === "granted" || state === "not_required";
}

export function isRecordingPermissionsReady(s: Pick<ReadinessState, "microphone" | "accessibility">): boolean {
  return isPermissionReady(s.microphone) && isPermissionReady(s.accessibility);
}

// The language-model engine never serves for recording.
const usableForRecording = (m: ModelInfo | undefined) => Boolean(m && m.is_downloaded === true && m.engine_type !== "Uzu");

export function isModelReady(models: ModelInfo[], current: string | null | undefined): boolean {
  if (!current || !Array.isArray(models)) return false;
  return usableForRecording(models.find((m) => m?.id === current));
}

export interface ReadinessStore {
  store: Store<ReadinessState>;
  refresh(): Promise<void>;
  prepare(): Promise<void>;
  enableCallAudio(): Promise<boolean>;
}

export function createReadinessStore(deps: ReadinessDeps): ReadinessStore {
  const store = createStore<ReadinessState>(initialReadiness());
  let refreshing: Promise<void> | null = null;

  async function checkPermissions() {
    const mac = deps.isMac();
    store.set({ mac });
    try {
      const [microphone, callAudio, trusted] = await Promise.all([
        deps.invoke<PermissionState>("microphone_permission_status"),
        deps.invoke<boolean>("is_system_audio_available"),
        deps.invoke<boolean>("is_accessibility_trusted"),
      ]);
      store.set({
        checked: true,
        mac,
        microphone: typeof microphone === "string" ? microphone : "unknown",
        callAudioSupported: callAudio === true,
        accessibility: mac ? (trusted === true ? "granted" : "not_determined") : "not_required",
        permissionError: null,
      });
    } catch {
      store.set({
        checked: true,
        microphone: "unknown",
        callAudioSupported: false,
        accessibility: "unknown",
        permissionError: PERMISSIONS_CHECK_FAILED,
      });
    }
  }

  async function checkModel() {
    try {
      const [models, current] = await Promise.all([
        deps.invoke<ModelInfo[]>("get_available_models"),
        deps.invoke<string | null>("get_current_model"),
      ]);
      store.set({ modelReady: isModelReady(models, current) });
    } catch {
      store.set({ modelReady: false, error: READINESS_CHECK_FAILED });
    }
  }

  async function runRefresh() {
    await checkPermissions();
    await checkModel();
  }

  return {
    store,
    refresh() {
      refreshing ??= runRefresh().finally(() => {
        refreshing = null;
      });
      return refreshing;
    },
    async prepare() {
      const now = store.get();
      if (now.preparing || now.modelReady) return;
      store.set({ preparing: true, error: null, preparationAttempted: true });
      let stopListening: (() => void) | null = null;
      let gone = false;
      try {
        const models = await deps.invoke<ModelInfo[]>("get_available_models");
        const downloaded = (Array.isArray(models) ? models : []).find((m) => usableForRecording(m));
        const modelId = downloaded ? downloaded.id : await deps.invoke<string>("get_recommended_first_model");
        const off = await deps.listen<{ model_id?: unknown; percentage?: unknown }>("model-download-progress", (p) => {
          if (p?.model_id === modelId && typeof p.percentage === "number" && Number.isFinite(p.percentage)) {
            store.set({ progress: Math.round(p.percentage) });
          }
        });
        if (gone) off();
        else stopListening = off;
        if (!downloaded) await deps.invoke("download_model", { modelId });
        await deps.invoke("set_active_model", { modelId });
        await deps.refreshSettings().catch(() => undefined);
        store.set({ modelReady: true, progress: 100 });
      } catch {
        store.set({ error: PREPARATION_INTERRUPTED });
      } finally {
        gone = true;
        stopListening?.();
        store.set({ preparing: false });
      }
    },
    async enableCallAudio() {
      const s = store.get();
      if (!s.callAudioSupported) {
        store.set({
          permissionError: s.mac ? "Call audio requires macOS 14.2 or later." : "Call audio is unavailable on this device.",
        });
        return false;
      }
      try {
        const refusal = await enableCallAudio({
          available: async () => true,
          requestAccess: () => deps.invoke<boolean>("request_system_audio_permission"),
          turnOn: async () => {
            await deps.invoke("change_system_audio_enabled_setting", { enabled: true });
            await deps.refreshSettings().catch(() => undefined);
          },
        });
        if (refusal) {
          store.set({ permissionError: "Call audio access was not granted. You can enable it later in Settings." });
          return false;
        }
        store.set({ permissionError: null });
        return true;
      } catch {
        store.set({ permissionError: "Call audio could not be enabled. Check access and try again." });
        return false;
      }
    },
  };
}
