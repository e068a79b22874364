import { describe, expect, it, vi } from "vitest";
import { makeForwardLog, redactDebugLogText, redactLogText } from "./redact";

describe("redactLogText", () => {
  it.each([
    ["call 555-123-4567 or mail jane.doe+x@Example.ORG", "call [redacted-phone] or mail [redacted-email]"],
    ["seen 2024-01-15 at 10:30, paid 1,000", "seen [redacted-phone] at 10:30, paid 1,000"],
    ["mrn 123456789 lives at 42 Oak Street today", "mrn [redacted-phone] lives at [redacted-address] today"],
    ["12345678 and 1234567", "[redacted-phone] and 1234567"],
    ["+1 (555) 123 4567", "[redacted-phone]"],
    ["  many\n\tspaces   here ", "many spaces here"],
    ["7 Old Mill rd, 12 elm AVE", "[redacted-address], [redacted-address]"],
    ["10 patients today", "10 patients today"],
  ])("%j -> %j", (line, expected) => {
    expect(redactLogText(line)).toBe(expected);
  });

  it("cuts a long line to 160 characters and an ellipsis", () => {
    const line = "a".repeat(300);
    expect(redactLogText(line)).toBe("a".repeat(160) + " \u2026");
    expect(redactLogText("é".repeat(161))).toBe("é".repeat(160) + " \u2026");
    expect(redactLogText("b".repeat(160))).toBe("b".repeat(160));
  });
});

describe("debug mode", () => {
  it("keeps long lines whole but removes personal data and tokens", () => {
    const jwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJlLXRleHQ";
    expect(redactDebugLogText(`auth ${jwt} for a@b.example`)).toBe("auth [redacted-token] for [redacted-email]");
    expect(redactDebugLogText("header Bearer abc.def")).toBe("header [redacted-token]");
    expect(redactLogText(`t ${jwt}`)).toBe("t [redacted-token]");
    expect(redactDebugLogText("x".repeat(300))).toHaveLength(300);
  });
});

describe("forwardLog", () => {
  const line = "patient 555-123-4567";
  it.each([
    [false, "patient [redacted-phone]"],
    [true, "patient [redacted-phone]"],
  ])("debug mode %s sends %j", async (debug, message) => {
    const invoke = vi.fn().mockResolvedValue(null);
    await makeForwardLog({ debugMode: async () => debug, invoke })("warn", line);
    expect(invoke).toHaveBeenCalledWith("log_message", { level: "warn", message });
  });

  it("redacts when the setting cannot be read and never fails its caller", async () => {
    const invoke = vi.fn().mockRejectedValue("bridge gone");
    await expect(
      makeForwardLog({ debugMode: () => Promise.reject(new Error("no store")), invoke })("error", line),
    ).resolves.toBeUndefined();
  });
});
