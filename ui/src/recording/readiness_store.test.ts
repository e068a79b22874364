import { describe, expect, it, vi } from "vitest";
import {
  createReadinessStore,
  isModelReady,
  isPermissionReady,
  isRecordingPermissionsReady,
  PERMISSIONS_CHECK_FAILED,
  PREPARATION_INTERRUPTED,
  READINESS_CHECK_FAILED,
  type ModelInfo,
} from "./readiness_store";

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

function core(answers: Record<string, Answer>, mac = false) {
  const calls: [string, Record<string, unknown>][] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    calls.push([command, args]);
    if (!(command in answers)) throw `no answer for ${command}`;
    const a = answers[command];
    const value = typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
    if (value instanceof Error) throw value.message;
    return value;
  });
  const refreshSettings = vi.fn(async () => undefined);
  const readiness = createReadinessStore({
    invoke: invoke as never,
    listen: async (event, handler) => {
      handlers.set(event, handler as (p: unknown) => void);
      return () => handlers.delete(event);
    },
    isMac: () => mac,
    refreshSettings,
  });
  return { readiness, calls, handlers, refreshSettings, names: () => calls.map((c) => c[0]) };
}

const parakeet: ModelInfo = { id: "parakeet", is_downloaded: true, engine_type: "Parakeet" };
const windowsAnswers = {
  microphone_permission_status: "not_required",
  is_system_audio_available: true,
  is_accessibility_trusted: true,
  get_available_models: [parakeet],
  get_current_model: "parakeet",
};

describe("readiness rules", () => {
  it.each([
    ["granted", true],
    ["not_required", true],
    ["not_determined", false],
    ["restricted", false],
    ["unknown", false],
    ["denied-by-policy", false],
  ])("permission %s counts as ready: %s", (state, ready) => {
    expect(isPermissionReady(state)).toBe(ready);
  });

  it("needs both the microphone and insertion, never call audio", () => {
    expect(isRecordingPermissionsReady({ microphone: "granted", accessibility: "not_required" })).toBe(true);
    expect(isRecordingPermissionsReady({ microphone: "granted", accessibility: "not_determined" })).toBe(false);
    expect(isRecordingPermissionsReady({ microphone: "restricted", accessibility: "granted" })).toBe(false);
  });

  it.each<[string, ModelInfo[], string | null, boolean]>([
    ["the current model downloaded", [parakeet], "parakeet", true],
    ["the current model not downloaded", [{ ...parakeet, is_downloaded: false }], "parakeet", false],
    ["a downloaded language-model engine", [{ id: "u", is_downloaded: true, engine_type: "Uzu" }], "u", false],
    ["no current model", [parakeet], "", false],
    ["a current model missing from the catalog", [parakeet], "whisper", false],
  ])("model readiness with %s", (_, models, current, ready) => {
    expect(isModelReady(models, current)).toBe(ready);
  });
});

describe("refresh", () => {
  it("on Windows needs nothing but the model", async () => {
    const { readiness } = core(windowsAnswers);
    await readiness.refresh();
    const s = readiness.store.get();
    expect(s).toMatchObject({ checked: true, mac: false, microphone: "not_required", accessibility: "not_required", modelReady: true });
    expect(isRecordingPermissionsReady(s)).toBe(true);
  });

  it("on macOS reads the insertion trust", async () => {
    const { readiness } = core({ ...windowsAnswers, microphone_permission_status: "granted", is_accessibility_trusted: false }, true);
    await readiness.refresh();
    expect(readiness.store.get()).toMatchObject({ mac: true, accessibility: "not_determined" });
  });

  it("is single-flight: two refreshes at once issue each command once", async () => {
    const { readiness, names } = core(windowsAnswers);
    const a = readiness.refresh();
    const b = readiness.refresh();
    expect(a).toBe(b);
    await Promise.all([a, b]);
    expect(names().sort()).toEqual([
      "get_available_models",
      "get_current_model",
      "is_accessibility_trusted",
      "is_system_audio_available",
      "microphone_permission_status",
    ]);
    await readiness.refresh();
    expect(names()).toHaveLength(10);
  });

  it("a failed permission check leaves the store checked with unknown states, and still checks the model", async () => {
    const { readiness } = core({ ...windowsAnswers, is_system_audio_available: new Error("boom") });
    await readiness.refresh();
    expect(readiness.store.get()).toMatchObject({
      checked: true,
      microphone: "unknown",
      accessibility: "unknown",
      callAudioSupported: false,
      permissionError: PERMISSIONS_CHECK_FAILED,
      modelReady: true,
    });
  });

  it("a failed model check sets the readiness error, which a later success does not clear", async () => {
    let fail = true;
    const { readiness } = core({ ...windowsAnswers, get_current_model: () => (fail ? new Error("x") : "parakeet") });
    await readiness.refresh();
    expect(readiness.store.get()).toMatchObject({ modelReady: false, error: READINESS_CHECK_FAILED });
    fail = false;
    await readiness.refresh();
    expect(readiness.store.get()).toMatchObject({ modelReady: true, error: READINESS_CHECK_FAILED });
  });
});

describe("prepare", () => {
  it("selects a downloaded model without downloading", async () => {
    const { readiness, names, refreshSettings } = core({
      get_available_models: [{ id: "u", is_downloaded: true, engine_type: "Uzu" }, parakeet],
      set_active_model: null,
    });
    await readiness.prepare();
    expect(names()).toEqual(["get_available_models", "set_active_model"]);
    expect(refreshSettings).toHaveBeenCalled();
    expect(readiness.store.get()).toMatchObject({ modelReady: true, progress: 100, preparing: false, preparationAttempted: true });
  });

  it("downloads the recommended model and follows its progress", async () => {
    let progressSeen: number[] = [];
    const harness = core({
      get_available_models: [{ ...parakeet, is_downloaded: false }],
      get_recommended_first_model: "parakeet-tdt-0.6b-v3",
      download_model: () => {
        const emit = harness.handlers.get("model-download-progress")!;
        emit({ model_id: "other", percentage: 90 });
        emit({ model_id: "parakeet-tdt-0.6b-v3", percentage: 41.6 });
        progressSeen.push(harness.readiness.store.get().progress);
        return null;
      },
      set_active_model: null,
    });
    await harness.readiness.prepare();
    expect(progressSeen).toEqual([42]);
    expect(harness.calls.filter((c) => c[0] !== "get_available_models")).toEqual([
      ["get_recommended_first_model", {}],
      ["download_model", { modelId: "parakeet-tdt-0.6b-v3" }],
      ["set_active_model", { modelId: "parakeet-tdt-0.6b-v3" }],
    ]);
    expect(harness.handlers.size).toBe(0);
  });

  it("a failed download leaves the model not ready, the progress as it was and the error text", async () => {
    const harness = core({
      get_available_models: [],
      get_recommended_first_model: "m",
      download_model: () => {
        harness.handlers.get("model-download-progress")!({ model_id: "m", percentage: 30 });
        return new Error("network");
      },
    });
    await harness.readiness.prepare();
    expect(harness.readiness.store.get()).toMatchObject({ modelReady: false, preparing: false, progress: 30, error: PREPARATION_INTERRUPTED });
    expect(harness.handlers.size).toBe(0);
  });

  it("does nothing while preparing or when a model is ready", async () => {
    const { readiness, names } = core({ ...windowsAnswers, set_active_model: null });
    const first = readiness.prepare();
    await readiness.prepare();
    await first;
    expect(names().filter((n) => n === "set_active_model")).toHaveLength(1);
    await readiness.prepare();
    expect(names().filter((n) => n === "get_available_models")).toHaveLength(1);
  });
});

describe("enableCallAudio", () => {
  it.each([
    [false, "Call audio is unavailable on this device."],
    [true, "Call audio requires macOS 14.2 or later."],
  ])("without support (mac %s) answers false and calls nothing", async (mac, text) => {
    const { readiness, names } = core({ ...windowsAnswers, is_system_audio_available: false }, mac);
    await readiness.refresh();
    const before = names().length;
    expect(await readiness.enableCallAudio()).toBe(false);
    expect(names()).toHaveLength(before);
    expect(readiness.store.get().permissionError).toBe(text);
  });

  it.each<[string, Record<string, Answer>, boolean, string | null]>([
    ["granted", { request_system_audio_permission: true, change_system_audio_enabled_setting: null }, true, null],
    ["not granted", { request_system_audio_permission: false }, false, "Call audio access was not granted. You can enable it later in Settings."],
    [
      "a refused setting",
      { request_system_audio_permission: true, change_system_audio_enabled_setting: new Error("Finish the active visit") },
      false,
      "Call audio could not be enabled. Check access and try again.",
    ],
  ])("%s", async (_, answers, result, error) => {
    const { readiness, calls } = core({ ...windowsAnswers, ...answers });
    await readiness.refresh();
    expect(await readiness.enableCallAudio()).toBe(result);
    expect(readiness.store.get().permissionError).toBe(error);
    if (result) expect(calls).toContainEqual(["change_system_audio_enabled_setting", { enabled: true }]);
  });
});
