import { describe, expect, it } from "vitest";
import { enableCallAudio } from "./call_audio";

describe("enableCallAudio", () => {
  it.each<[string, boolean, boolean, string | null, string[]]>([
    ["unavailable", false, true, "unavailable", ["available"]],
    ["access refused", true, false, "not-granted", ["available", "requestAccess"]],
    ["granted", true, true, null, ["available", "requestAccess", "turnOn"]],
  ])("%s", async (_, available, granted, refusal, steps) => {
    const taken: string[] = [];
    const result = await enableCallAudio({
      available: async () => (taken.push("available"), available),
      requestAccess: async () => (taken.push("requestAccess"), granted),
      turnOn: async () => void taken.push("turnOn"),
    });
    expect(result).toBe(refusal);
    expect(taken).toEqual(steps);
  });

  it("rejects when turning the setting on fails, after access was granted", async () => {
    await expect(
      enableCallAudio({ available: async () => true, requestAccess: async () => true, turnOn: () => Promise.reject(new Error("refused")) }),
    ).rejects.toThrow("refused");
  });
});
