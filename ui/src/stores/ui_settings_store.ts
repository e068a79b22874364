// The UiSettingsStore: each page's mirror of the core's settings record. A change shows at once, is
// sent to the setting's command and is taken back when the command fails. Custom words, dictation
// macros and dictation mode also live in the signed-in user's cloud document.
import { createStore } from "../lib/store";

export type Settings = Record<string, unknown>;
export interface Device {
  index: string;
  name: string;
  is_default: boolean;
}

export interface SettingsState {
  settings: Settings | null;
  isLoading: boolean;
  isUpdating: Record<string, boolean>;
  audioDevices: Device[];
  outputDevices: Device[];
}

export const SETTING_DEFAULTS: Settings = {
  always_on_microphone: false,
  audio_feedback: true,
  start_hidden: false,
  ai_scribe_enabled: true,
  ai_scribe_default_template: "SOAP Note (Standard)",
  push_to_talk: false,
  selected_microphone: "Default",
  selected_output_device: "Default",
  system_audio_enabled: false,
  translate_to_english: false,
  selected_language: "auto",
  overlay_position: "bottom",
  debug_mode: false,
  custom_words: [],
  dictation_mode: "smart",
  medical_specialty: "general",
  streaming_mode_enabled: false,
  streaming_chunk_size_ms: 2000,
  streaming_overlap_ms: 200,
  streaming_confidence_threshold: 0.7,
  streaming_paste_delay_ms: 100,
  streaming_quality_preset: "balanced",
  background_processing_enabled: true,
  privacy_mode_enabled: false,
  rich_text_enabled: true,
  compatibility_paste_enabled: false,
  notes_key_file_enabled: false,
};

const device = (value: unknown) => (value === "Default" ? "default" : value);
const enabled = (command: string) => (value: unknown) => [command, { enabled: value }] as const;

// key -> [command, arguments] for a value.
const COMMANDS: Record<string, (value: unknown) => readonly [string, Record<string, unknown>]> = {
  audio_feedback: enabled("change_audio_feedback_setting"),
  start_hidden: enabled("change_start_hidden_setting"),
  push_to_talk: enabled("change_ptt_setting"),
  selected_microphone: (v) => ["set_selected_microphone", { deviceName: device(v) }],
  selected_output_device: (v) => ["set_selected_output_device", { deviceName: device(v) }],
  translate_to_english: enabled("change_translate_to_english_setting"),
  selected_language: (v) => ["change_selected_language_setting", { language: v }],
  overlay_position: (v) => ["change_overlay_position_setting", { position: v }],
  overlay_visibility: (v) => ["set_overlay_visibility", { visibility: v }],
  debug_mode: enabled("change_debug_mode_setting"),
  custom_words: (v) => ["update_custom_words", { words: v }],
  dictation_macros: (v) => ["update_dictation_macros", { macros: v }],
  dictation_mode: (v) => ["change_dictation_mode_setting", { mode: v }],
  medical_specialty: (v) => ["change_medical_specialty_setting", { specialty: v }],
  ai_scribe_enabled: enabled("change_ai_scribe_enabled_setting"),
  system_audio_enabled: enabled("change_system_audio_enabled_setting"),
  ai_scribe_default_template: (v) => ["change_ai_scribe_default_template_setting", { template: v }],
  word_correction_threshold: (v) => ["change_word_correction_threshold_setting", { threshold: v }],
  streaming_mode_enabled: enabled("change_streaming_mode_enabled_setting"),
  streaming_chunk_size_ms: (v) => ["change_streaming_chunk_size_setting", { sizeMs: v }],
  streaming_confidence_threshold: (v) => ["change_streaming_confidence_threshold_setting", { threshold: v }],
  streaming_paste_delay_ms: (v) => ["change_streaming_paste_delay_setting", { delayMs: v }],
  streaming_quality_preset: (v) => ["change_streaming_quality_preset_setting", { preset: v }],
  background_processing_enabled: enabled("change_background_processing_enabled_setting"),
  privacy_mode_enabled: enabled("change_privacy_mode_enabled_setting"),
  rich_text_enabled: enabled("change_rich_text_enabled_setting"),
  compatibility_paste_enabled: enabled("change_compatibility_paste_enabled_setting"),
  notes_key_file_enabled: enabled("change_notes_key_file_enabled_setting"),
};

export interface DictationMacro {
  id: string;
  trigger: string;
  replacement: string;
  enabled: boolean;
  noLeadingSpace?: boolean;
}

export function normalizeWords(words: unknown): string[] {
  const kept: string[] = [];
  const seen = new Set<string>();
  for (const entry of Array.isArray(words) ? words : []) {
    if (typeof entry !== "string") continue;
    const word = entry.trim().replace(/[<>"'&]/g, "");
    if (!word || word.length > 120) continue;
    const key = word.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    kept.push(word);
    if (kept.length >= 200) break;
  }
  return kept;
}

export function normalizeMacros(macros: unknown): unknown[] {
  return (Array.isArray(macros) ? macros : []).slice(0, 100);
}

export function normalizeMode(mode: unknown): string {
  if (typeof mode !== "string") return "smart";
  const m = mode.trim().toLowerCase();
  return m === "verbatim" || m === "raw" ? m : "smart";
}

// Cloud macro records: only complete ones, reduced to their fields.
// The user's own macros made on this device ("mymacro-" ids) stay on the device.
function isDeviceMacro(m: DictationMacro): boolean {
  return typeof m?.id === "string" && m.id.startsWith("mymacro-");
}

export function cleanMacros(macros: unknown[]): DictationMacro[] {
  const out: DictationMacro[] = [];
  for (const m of macros) {
    if (!m || typeof m !== "object") continue;
    const r = m as Record<string, unknown>;
    if (typeof r.id !== "string" || typeof r.trigger !== "string" || typeof r.replacement !== "string" || typeof r.enabled !== "boolean") {
      continue;
    }
    const macro: DictationMacro = { id: r.id, trigger: r.trigger, replacement: r.replacement, enabled: r.enabled };
    if (typeof r.noLeadingSpace === "boolean") macro.noLeadingSpace = r.noLeadingSpace;
    out.push(macro);
  }
  return out;
}

const CLOUD_KEYS: Record<string, { field: string; normalize: (v: unknown) => unknown }> = {
  custom_words: { field: "settings.medicalDictionary", normalize: normalizeWords },
  dictation_macros: { field: "settings.dictationMacros", normalize: normalizeMacros },
  dictation_mode: { field: "settings.dictationMode", normalize: normalizeMode },
};

export interface SettingsDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  readStoredSettings(): Promise<Settings | undefined>;
  // The identity provider's signed-in user id, or null.
  currentUid(): string | null;
  writeUserDocument(uid: string, fields: Record<string, unknown>): Promise<void>;
  fetchDictationSettings(uid: string): Promise<Record<string, unknown> | null>;
  // The account whose cloud lists the local word and macro lists were last synchronised with
  // (kept across restarts): local lists are written back only into that account.
  syncedUser: { get(): string | null; set(uid: string): void };
}

function deviceList(devices: unknown): Device[] {
  const list: Device[] = [{ index: "default", name: "Default", is_default: true }];
  for (const [i, d] of (Array.isArray(devices) ? devices : []).entries()) {
    const name = (d as { name?: unknown })?.name;
    if (typeof name !== "string" || name === "Default" || name === "default") continue;
    list.push({ index: String((d as { index?: unknown }).index ?? i), name, is_default: Boolean((d as { is_default?: unknown }).is_default) });
  }
  return list;
}

export function createSettingsStore(deps: SettingsDeps) {
  const store = createStore<SettingsState>({
    settings: null,
    isLoading: true,
    isUpdating: {},
    audioDevices: deviceList([]),
    outputDevices: deviceList([]),
  });
  let initializing: Promise<void> | null = null;

  const put = (key: string, value: unknown) => {
    const settings = store.get().settings;
    if (settings) store.set({ settings: { ...settings, [key]: value } });
  };
  const mark = (key: string, on: boolean) => {
    const isUpdating = { ...store.get().isUpdating };
    if (on) isUpdating[key] = true;
    else delete isUpdating[key];
    store.set({ isUpdating });
  };
  const privacyOn = () => store.get().settings?.privacy_mode_enabled === true;

  async function writeCloud(key: string, value: unknown) {
    const cloud = CLOUD_KEYS[key];
    const uid = deps.currentUid();
    if (!cloud || !uid || privacyOn()) return;
    let stored = value;
    if (key === "dictation_macros") {
      stored = (value as DictationMacro[]).filter((m) => !isDeviceMacro(m));
    }
    await deps.writeUserDocument(uid, { [cloud.field]: stored }).catch(() => undefined);
  }

  const api = {
    store,
    async refreshSettings() {
      try {
        const stored = await deps.readStoredSettings();
        const [mic, out] = await Promise.all([
          deps.invoke<string>("get_selected_microphone").catch(() => "Default"),
          deps.invoke<string>("get_selected_output_device").catch(() => "Default"),
        ]);
        store.set({
          settings: { ...(stored ?? {}), always_on_microphone: false, selected_microphone: mic || "Default", selected_output_device: out || "Default" },
        });
      } catch {
        // The mirror stays as it was.
      }
      store.set({ isLoading: false });
    },
    async refreshAudioDevices() {
      store.set({ audioDevices: deviceList(await deps.invoke("get_available_microphones").catch(() => [])) });
    },
    async refreshOutputDevices() {
      store.set({ outputDevices: deviceList(await deps.invoke("get_available_output_devices").catch(() => [])) });
    },
    initialize() {
      initializing ??= Promise.all([api.refreshSettings(), api.refreshAudioDevices(), api.refreshOutputDevices()]).then(
        () => undefined,
      );
      return initializing;
    },
    getSetting: (key: string) => store.get().settings?.[key],
    isUpdatingKey: (key: string) => Boolean(store.get().isUpdating[key]),
    // Takes the core's record over whole (from a companion snapshot).
    replaceSettings(settings: Settings) {
      store.set({ settings: { ...settings, always_on_microphone: false }, isLoading: false });
    },
    async updateSetting(key: string, value: unknown): Promise<void> {
      const before = store.get().settings?.[key];
      mark(key, true);
      put(key, value);
      try {
        if (key === "always_on_microphone") throw new Error("refused");
        const command = COMMANDS[key];
        if (command) {
          const cloud = CLOUD_KEYS[key];
          const normalized = cloud ? cloud.normalize(value) : value;
          const [name, args] = command(normalized);
          await deps.invoke(name, args);
          if (cloud) {
            put(key, normalized);
            await writeCloud(key, normalized);
          }
        }
      } catch {
        put(key, before);
      } finally {
        mark(key, false);
      }
    },
    resetSetting(key: string) {
      if (key in SETTING_DEFAULTS) return api.updateSetting(key, SETTING_DEFAULTS[key]);
      return Promise.resolve();
    },
    async updateBinding(id: string, binding: string): Promise<void> {
      const key = `binding_${id}`;
      const bindings = (store.get().settings?.bindings ?? {}) as Record<string, Record<string, unknown>>;
      const before = bindings[id]?.current_binding;
      const setBinding = (value: unknown) => {
        const current = (store.get().settings?.bindings ?? {}) as Record<string, Record<string, unknown>>;
        if (current[id]) put("bindings", { ...current, [id]: { ...current[id], current_binding: value } });
      };
      mark(key, true);
      setBinding(binding);
      try {
        const answer = await deps.invoke<{ success: boolean; error?: string | null }>("change_binding", { id, binding });
        if (!answer?.success) throw answer?.error ?? "Failed to change the shortcut";
      } catch (failure) {
        if (before !== undefined) setBinding(before);
        throw failure;
      } finally {
        mark(key, false);
      }
    },
    async resetBinding(id: string) {
      const key = `binding_${id}`;
      mark(key, true);
      try {
        await deps.invoke("reset_binding", { id });
        await api.refreshSettings();
      } catch {
        // Nothing changes.
      } finally {
        mark(key, false);
      }
    },
    // Applies the user's cloud copies of words, macros and mode (`uid`: the document's user).
    async syncDictationSettingsFromFirestore(uid: string, words: unknown, macros: unknown, mode: unknown) {
      const stillCurrent = () => deps.currentUid() === uid;
      try {
        if (!stillCurrent()) return;
        if (!privacyOn()) {
          const web = await deps.fetchDictationSettings(uid).catch(() => null);
          if (!stillCurrent()) return;
          if (web) {
            if (Array.isArray(web.dictationMacros)) macros = web.dictationMacros;
            if (typeof web.dictationMode === "string") mode = web.dictationMode;
            if (Array.isArray(web.medicalDictionary)) words = web.medicalDictionary;
          }
        }
        const sameAccount = deps.syncedUser.get() === uid;
        if (Array.isArray(words)) {
          const cloudWords = normalizeWords(words);
          const local = normalizeWords(store.get().settings?.custom_words ?? []);
          let result = cloudWords;
          if (cloudWords.length === 0 && local.length > 0) {
            if (sameAccount) {
              // The local list belongs to this account: keep it and give it back to the cloud.
              result = local;
              if (!privacyOn()) await deps.writeUserDocument(uid, { "settings.medicalDictionary": local }).catch(() => undefined);
              if (!stillCurrent()) return;
            }
          }
          if (result.length !== local.length || result.some((w, i) => w !== local[i])) {
            await deps.invoke("update_custom_words", { words: result });
            if (!stillCurrent()) return;
            put("custom_words", result);
          }
        }
        if (Array.isArray(macros)) {
          let cloudMacros = cleanMacros(macros);
          if (sameAccount) {
            // The user's own macros never go to the cloud; the cloud list must not erase them.
            const own = cleanMacros((store.get().settings?.dictation_macros as unknown[]) ?? []).filter(
              (m) => isDeviceMacro(m) && !cloudMacros.some((c) => c.id === m.id),
            );
            cloudMacros = [...cloudMacros, ...own];
          }
          if (JSON.stringify(cloudMacros) !== JSON.stringify(store.get().settings?.dictation_macros ?? [])) {
            await deps.invoke("update_dictation_macros", { macros: cloudMacros });
            if (!stillCurrent()) return;
            put("dictation_macros", cloudMacros);
          }
        }
        if (typeof mode === "string") {
          const cloudMode = normalizeMode(mode);
          if (cloudMode !== normalizeMode(store.get().settings?.dictation_mode)) {
            await deps.invoke("change_dictation_mode_setting", { mode: cloudMode });
            if (!stillCurrent()) return;
            put("dictation_mode", cloudMode);
          }
        }
        deps.syncedUser.set(uid);
      } catch {
        // Quietly ends; what was applied stays.
      }
    },
    debugMode: () => store.get().settings?.debug_mode === true,
  };
  return api;
}

export type SettingsStore = ReturnType<typeof createSettingsStore>;
