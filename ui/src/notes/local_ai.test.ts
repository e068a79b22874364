// @vitest-environment node
import { describe, expect, it } from "vitest";
import { checkLocalAiAvailability, createLocalAiClient, preferredModel } from "./local_ai";

const fake = (answers: Record<string, (args?: Record<string, unknown>) => unknown>) => {
  const calls: string[] = [];
  const invoke = (async (command: string, args?: Record<string, unknown>) => {
    calls.push(command);
    const answer = answers[command];
    if (!answer) throw `unknown command ${command}`;
    return answer(args);
  }) as never;
  return { invoke, calls };
};

describe("local AI client", () => {
  it.each([
    [{ is_privacy_mode_available: () => true }, { state: "available" }],
    [
      { is_privacy_mode_available: () => false, get_uzu_status: () => ({ success: true, status: { error: "Local AI is not available on Windows yet." } }) },
      { state: "unavailable", reason: "Local AI is not available on Windows yet." },
    ],
    [
      { is_privacy_mode_available: () => false, get_uzu_status: () => ({ success: true, status: { error: null } }) },
      { state: "unavailable", reason: "Local AI is unavailable on this device." },
    ],
    [{ is_privacy_mode_available: () => false, get_uzu_status: () => ({ success: false }) }, { state: "error", reason: "Could not check local AI availability. Try again." }],
    [{ is_privacy_mode_available: () => Promise.reject("bridge down") }, { state: "error", reason: "Could not check local AI availability. Try again." }],
  ])("probes availability %#", async (answers, expected) => {
    expect(await checkLocalAiAvailability(fake(answers).invoke)).toEqual(expected);
  });

  it("needs initialising before use, passes empty template parts as null and never fails to stop", async () => {
    const f = fake({
      initialize_uzu_sidecar: () => ({ success: true }),
      generate_uzu_medical_note: (a) => JSON.stringify(a),
      stop_uzu_sidecar: () => ({ success: false, error: null }),
      is_privacy_mode_available: () => false,
      get_uzu_status: () => ({ success: true, status: { error: "Local AI is not available on Windows yet." } }),
    });
    const client = createLocalAiClient(f.invoke);
    await expect(client.getStatus()).rejects.toThrow("UzuClient not initialized. Call initialize() first.");
    expect(f.calls).toEqual([]);
    await client.initialize();
    expect(JSON.parse(await client.generateMedicalNote("t", "", ""))).toEqual({ transcript: "t", templateName: null, templateContent: null, maxTokens: 32768 });
    await expect(client.start("/m")).rejects.toThrow("Local AI is not available on Windows yet.");
    expect(f.calls).not.toContain("start_uzu_sidecar");
    await expect(client.stop()).resolves.toBeUndefined();
  });

  it("prefers qwen3-4b, then qwen3, then smollm2, else the first model", () => {
    const m = (id: string) => ({ id, name: id, filename: id, is_downloaded: true, engine_type: "Uzu" });
    expect(preferredModel([m("smollm2-1"), m("qwen3-1.7b")])?.id).toBe("qwen3-1.7b");
    expect(preferredModel([m("smollm2-1"), m("qwen3-1.7b"), m("qwen3-4b-q4")])?.id).toBe("qwen3-4b-q4");
    expect(preferredModel([m("other"), m("smollm2-1")])?.id).toBe("smollm2-1");
    expect(preferredModel([m("other")])?.id).toBe("other");
    expect(preferredModel([])).toBeNull();
  });
});
