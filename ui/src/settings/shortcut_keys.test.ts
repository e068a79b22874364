import { describe, expect, it } from "vitest";
import { pressKey, releaseKey, shortcutKeyName, type KeyInput, type PlatformKind } from "./shortcut_keys";

describe("key names", () => {
  it.each([
    [{ code: "F5" }, "linux", "f5"],
    [{ code: "KeyQ" }, "linux", "q"],
    [{ code: "Digit7" }, "linux", "7"],
    [{ code: "Numpad3" }, "linux", "numpad 3"],
    [{ code: "ControlRight" }, "linux", "ctrl"],
    [{ code: "AltLeft" }, "macos", "option"],
    [{ code: "AltLeft" }, "windows", "alt"],
    [{ code: "MetaLeft" }, "windows", "super"],
    [{ code: "OSRight" }, "macos", "command"],
    [{ code: "Space" }, "linux", "space"],
    [{ code: "PageDown" }, "linux", "page down"],
    [{ code: "NumpadAdd" }, "linux", "numpad +"],
    [{ code: "Backslash" }, "linux", "\\"],
    [{ code: "IntlRo" }, "linux", "intlro"],
    [{ key: "Meta" }, "windows", "win"],
    [{ key: "Meta" }, "linux", "super"],
    [{ key: " " }, "linux", "space"],
    [{ key: "Escape" }, "linux", "esc"],
    [{ key: "A" }, "linux", "a"],
    [{ keyCode: 229 }, "linux", "unknown-229"],
    [{}, "linux", "unknown-0"],
    [{ key: "Left Shift" }, "linux", "shift"],
  ] as [KeyInput, PlatformKind, string][])("%o on %s is %s", (input, platform, name) => {
    expect(shortcutKeyName(input, platform)).toBe(name);
  });
});

describe("capture", () => {
  it("completes only when the last key is released, each key once", () => {
    let c = { held: [] as string[], recorded: [] as string[] };
    c = pressKey(c, "ctrl");
    c = pressKey(c, "space");
    c = pressKey(c, "space");
    let r = releaseKey(c, "space");
    expect(r.combination).toBeNull();
    r = releaseKey(r.capture, "ctrl");
    expect(r.combination).toBe("ctrl+space");
  });
});
