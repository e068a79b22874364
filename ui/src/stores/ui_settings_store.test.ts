import { describe, expect, it, vi } from "vitest";
import { createSettingsStore, normalizeMode, normalizeWords, type SettingsDeps } from "./ui_settings_store";

function setup(stored: Record<string, unknown>, options: { uid?: string | null; fail?: string[]; syncedUser?: string | null } = {}) {
  let uid = options.uid === undefined ? "u1" : options.uid;
  let synced = options.syncedUser ?? null;
  const invoke = vi.fn(async (command: string) => {
    if (options.fail?.includes(command)) throw "Finish the active visit before changing recording settings.";
    if (command === "get_selected_microphone") return "USB Mic";
    if (command === "get_selected_output_device") throw "no device";
    return null;
  });
  const deps: SettingsDeps = {
    invoke: invoke as SettingsDeps["invoke"],
    readStoredSettings: async () => stored,
    currentUid: () => uid,
    writeUserDocument: vi.fn(async () => undefined),
    fetchDictationSettings: vi.fn(async () => null),
    syncedUser: { get: () => synced, set: (u) => (synced = u) },
  };
  const store = createSettingsStore(deps);
  return { store, deps, invoke, setUid: (u: string | null) => (uid = u), synced: () => synced };
}

describe("normalising", () => {
  it("keeps words trimmed, cleaned, unique without case, at most 120 characters", () => {
    expect(normalizeWords(["  Aspirin ", "aspirin", "<b>", "x".repeat(121), 7, ""])).toEqual(["Aspirin", "b"]);
    expect(normalizeWords(Array.from({ length: 250 }, (_, i) => `w${i}`))).toHaveLength(200);
  });
  it.each([
    ["Verbatim ", "verbatim"],
    ["RAW", "raw"],
    ["smart", "smart"],
    ["other", "smart"],
    [undefined, "smart"],
  ])("mode %j -> %j", (mode, expected) => expect(normalizeMode(mode)).toBe(expected));
});

describe("UiSettingsStore", () => {
  it("loads the stored record with the devices the core names", async () => {
    const { store } = setup({ debug_mode: true, always_on_microphone: true });
    await store.refreshSettings();
    expect(store.store.get().settings).toEqual({
      debug_mode: true,
      always_on_microphone: false,
      selected_microphone: "USB Mic",
      selected_output_device: "Default",
    });
    expect(store.store.get().isLoading).toBe(false);
  });

  it.each([
    ["selected_microphone", "Default", "set_selected_microphone", { deviceName: "default" }],
    ["push_to_talk", true, "change_ptt_setting", { enabled: true }],
    ["dictation_mode", " Verbatim", "change_dictation_mode_setting", { mode: "verbatim" }],
    ["custom_words", [" a ", "A", "b"], "update_custom_words", { words: ["a", "b"] }],
    ["streaming_chunk_size_ms", 3000, "change_streaming_chunk_size_setting", { sizeMs: 3000 }],
  ])("%s sends %s", async (key, value, command, args) => {
    const { store, invoke } = setup({});
    await store.refreshSettings();
    await store.updateSetting(key, value);
    expect(invoke).toHaveBeenLastCalledWith(command, args);
  });

  it("takes a refused change back and never changes always_on_microphone", async () => {
    const { store } = setup({ ai_scribe_enabled: true }, { fail: ["change_ai_scribe_enabled_setting"] });
    await store.refreshSettings();
    await store.updateSetting("ai_scribe_enabled", false);
    expect(store.getSetting("ai_scribe_enabled")).toBe(true);
    expect(store.isUpdatingKey("ai_scribe_enabled")).toBe(false);
    await store.updateSetting("always_on_microphone", true);
    expect(store.getSetting("always_on_microphone")).toBe(false);
  });

  it("writes the cloud copy without the user's own macros, and nothing in privacy mode", async () => {
    const { store, deps } = setup({ privacy_mode_enabled: false });
    await store.refreshSettings();
    const macros = [
      { id: "web-1", trigger: "t", replacement: "r", enabled: true },
      { id: "mymacro-2", trigger: "t2", replacement: "r2", enabled: true },
    ];
    await store.updateSetting("dictation_macros", macros);
    expect(deps.writeUserDocument).toHaveBeenCalledWith("u1", { "settings.dictationMacros": [macros[0]] });
    await store.updateSetting("privacy_mode_enabled", true);
    await store.updateSetting("dictation_mode", "raw");
    expect(deps.writeUserDocument).toHaveBeenCalledTimes(1);
  });
});

describe("cloud synchronisation", () => {
  it("writes local words back only into the account they were synchronised with", async () => {
    const same = setup({ custom_words: ["metoprolol"] }, { syncedUser: "u1" });
    await same.store.refreshSettings();
    await same.store.syncDictationSettingsFromFirestore("u1", [], undefined, undefined);
    expect(same.deps.writeUserDocument).toHaveBeenCalledWith("u1", { "settings.medicalDictionary": ["metoprolol"] });
    expect(same.store.getSetting("custom_words")).toEqual(["metoprolol"]);

    const other = setup({ custom_words: ["metoprolol"] }, { uid: "u2", syncedUser: "u1" });
    await other.store.refreshSettings();
    await other.store.syncDictationSettingsFromFirestore("u2", [], undefined, undefined);
    expect(other.deps.writeUserDocument).not.toHaveBeenCalled();
    expect(other.invoke).toHaveBeenCalledWith("update_custom_words", { words: [] });
    expect(other.store.getSetting("custom_words")).toEqual([]);
    expect(other.synced()).toBe("u2");
  });

  it("stops when the signed-in user changed during a wait", async () => {
    const t = setup({ custom_words: [] });
    await t.store.refreshSettings();
    (t.deps.fetchDictationSettings as ReturnType<typeof vi.fn>).mockImplementation(async () => {
      t.setUid("u2");
      return { medicalDictionary: ["x"] };
    });
    await t.store.syncDictationSettingsFromFirestore("u1", ["y"], undefined, "raw");
    expect(t.invoke).not.toHaveBeenCalledWith("update_custom_words", expect.anything());
    expect(t.synced()).toBeNull();
  });

  it("prefers the web API's answer and takes complete cloud macros whole", async () => {
    const t = setup({ custom_words: [], dictation_mode: "smart", dictation_macros: [] });
    await t.store.refreshSettings();
    (t.deps.fetchDictationSettings as ReturnType<typeof vi.fn>).mockResolvedValue({ dictationMode: "Raw", medicalDictionary: ["web"] });
    await t.store.syncDictationSettingsFromFirestore(
      "u1",
      ["doc"],
      [{ id: "1", trigger: "a", replacement: "b", enabled: true, extra: 1 }, { id: 2 }],
      "verbatim",
    );
    expect(t.store.getSetting("custom_words")).toEqual(["web"]);
    expect(t.store.getSetting("dictation_mode")).toBe("raw");
    expect(t.store.getSetting("dictation_macros")).toEqual([{ id: "1", trigger: "a", replacement: "b", enabled: true }]);
  });

  it("keeps the account's own device macros when the cloud list comes back without them", async () => {
    const own = { id: "mymacro-1", trigger: "bp", replacement: "blood pressure", enabled: true };
    const shared = { id: "m2", trigger: "hr", replacement: "heart rate", enabled: true };
    const t = setup({ dictation_macros: [own] }, { syncedUser: "u1" });
    await t.store.refreshSettings();
    await t.store.syncDictationSettingsFromFirestore("u1", undefined, [shared], undefined);
    expect(t.store.getSetting("dictation_macros")).toEqual([shared, own]);
    expect(t.invoke).toHaveBeenCalledWith("update_dictation_macros", { macros: [shared, own] });

    // Another account's cloud list replaces them whole.
    const other = setup({ dictation_macros: [own] }, { uid: "u2", syncedUser: "u1" });
    await other.store.refreshSettings();
    await other.store.syncDictationSettingsFromFirestore("u2", undefined, [shared], undefined);
    expect(other.store.getSetting("dictation_macros")).toEqual([shared]);
  });

  it("asks no web API in privacy mode but applies the document", async () => {
    const t = setup({ privacy_mode_enabled: true, custom_words: [] });
    await t.store.refreshSettings();
    await t.store.syncDictationSettingsFromFirestore("u1", ["doc"], undefined, undefined);
    expect(t.deps.fetchDictationSettings).not.toHaveBeenCalled();
    expect(t.store.getSetting("custom_words")).toEqual(["doc"]);
  });
});
