import { describe, expect, it, vi } from "vitest";
import { compareVersions, checkVersionRequirements, requirementFor } from "./version";
import { mayLeave, routeForEvent } from "./routing";
import { restoredSize, sizeToStore } from "./window_size";

describe("version gate", () => {
  it.each([
    ["0.6.1", "0.6.1", false],
    ["0.6.1", "0.6", false],
    ["0.6.1", "0.6.2", true],
    ["0.6.1", "0.10.0", true],
    ["0.6.1", "1", true],
    ["0.6.1", "0.6.x", false],
  ])("current %s, minimum %s: forced %s", (current, min, forced) => {
    expect(requirementFor(current, { minVersion: min }) !== null).toBe(forced);
  });

  it("builds the message", () => {
    expect(requirementFor("0.6.1", { minVersion: "0.7.0" })?.message).toBe(
      "Please update to version 0.7.0 to continue using Quillharbor.",
    );
    expect(compareVersions("1.2", "1.2.0")).toBe(0);
  });

  it.each([
    ["404", async () => ({ status: 404, url: "", headers: [], body: "{}" })],
    ["500", async () => ({ status: 500, url: "", headers: [], body: '{"minVersion":"9"}' })],
    ["invalid JSON", async () => ({ status: 200, url: "", headers: [], body: "<html>" })],
    ["a transport failure", async () => Promise.reject("error sending request")],
  ])("%s means no requirement", async (_, fetcher) => {
    expect(await checkVersionRequirements(vi.fn(fetcher) as never)).toBeNull();
  });

  it("asks the web application with the time limits", async () => {
    const fetcher = vi.fn(async () => ({ status: 200, url: "", headers: [], body: '{"minVersion":"0.7"}' }));
    expect((await checkVersionRequirements(fetcher as never))?.minVersion).toBe("0.7");
    expect(fetcher).toHaveBeenCalledWith(expect.stringMatching(/\/api\/version-requirements$/), {
      method: "GET",
      connectTimeout: 8000,
      timeout: 10000,
    });
  });
});

describe("routing", () => {
  it.each([
    ["privacy", { section: "settings", settingsTab: "privacy" }],
    ["general", { section: "settings", settingsTab: "recording" }],
    ["help", { section: "help" }],
    ["notes", { section: "notes" }],
    ["setup", { openSetup: true }],
    [42, { section: "settings", settingsTab: "recording" }],
  ])("navigate-to-section %j", (target, route) => expect(routeForEvent(target)).toEqual(route));

  it("asks before leaving unsaved edits", () => {
    const confirm = vi.fn(() => false);
    expect(mayLeave(false, confirm)).toBe(true);
    expect(confirm).not.toHaveBeenCalled();
    expect(mayLeave(true, confirm)).toBe(false);
    expect(confirm).toHaveBeenCalledWith("Discard your unsaved edits?");
  });
});

describe("window size", () => {
  const monitor = { size: { width: 1920, height: 1080 }, scaleFactor: 1 };
  it.each([
    [null, { width: 1120, height: 780 }],
    ['{"width":3000,"height":3000}', { width: 1880, height: 1000 }],
    ['{"width":500,"height":400}', { width: 720, height: 560 }],
    ["not json", { width: 1120, height: 780 }],
  ])("stored %s", (stored, size) => expect(restoredSize(stored, monitor)).toEqual(size));

  it("without a monitor the bounds are 1440 x 900", () => {
    expect(restoredSize('{"width":3000,"height":3000}', null)).toEqual({ width: 1440, height: 900 });
  });

  it("keeps only a normal window of at least 720 x 560", () => {
    expect(sizeToStore(700, 500, false, false)).toBeNull();
    expect(sizeToStore(1200, 800, true, false)).toBeNull();
    expect(sizeToStore(1200, 800, false, false)).toBe('{"width":1200,"height":800}');
  });
});
