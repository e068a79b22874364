import { describe, expect, it } from "vitest";
import {
  addMacro,
  addWords,
  canAddWords,
  passwordProblem,
  placeMenu,
  rankOptions,
  settingsTabs,
  shownOverlayPosition,
  shownOverlayVisibility,
  SPECIALTIES,
  tabForKey,
  templateOptions,
  unloadOptions,
  type MenuOption,
} from "./rules";
import { homeTemplateOptions } from "./rules";

const labels = (options: MenuOption[]) => options.map((o) => o.label);

describe("drop-down list", () => {
  const options: MenuOption[] = [
    { value: "p", label: "Pediatric Cardiology", useCount: 9 },
    { value: "c", label: "Cardiology", useCount: 1 },
    { value: "s", label: "SOAP Note", description: "cardiac follow-up", useCount: 3 },
    { value: "m", label: "My card", group: "user" },
    { value: "x", label: "Discard notes", useCount: 5 },
  ];

  it("ranks a label that starts with the search above a later word, then the substring and the description", () => {
    expect(labels(rankOptions(options, " CARD "))).toEqual(["Cardiology", "Pediatric Cardiology", "My card", "Discard notes", "SOAP Note"]);
  });

  it("keeps higher use counts first among equal scores, and the user's options first without a search", () => {
    expect(labels(rankOptions(options, "o").slice(0, 2))).toEqual(["Pediatric Cardiology", "Discard notes"]);
    expect(labels(rankOptions(options, "  "))[0]).toBe("My card");
    expect(labels(rankOptions(options, "zzz"))).toEqual([]);
  });

  it.each([
    // trigger near the bottom: less than 180 px below, more above -> above
    [{ top: 600, bottom: 636, left: 5, width: 100 }, 800, 700, false, { above: true, left: 10, width: 190, maxHeight: 340 }],
    // plenty of room below
    [{ top: 100, bottom: 136, left: 700, width: 300 }, 800, 700, true, { above: false, left: 490, width: 300, maxHeight: 340 }],
    // little room on both sides, less above: stays below with at least 80 px
    [{ top: 40, bottom: 76, left: 0, width: 100 }, 400, 120, true, { above: false, left: 10, width: 280, maxHeight: 80 }],
  ])("places the menu %#", (trigger, w, h, template, expected) => {
    expect(placeMenu(trigger, w, h, template)).toMatchObject(expected);
  });
});

describe("medical dictionary", () => {
  it("stores a, not A (the same word) nor b/c (a slash)", () => {
    expect(addWords([], "a, A, b/c")).toEqual(["a"]);
  });

  it("cleans pieces and takes nothing new as no change", () => {
    expect(addWords(["Humira"], '  Adali\t mumab , <Secu>"kinumab" , humira')).toEqual(["Humira", "Adali mumab", "Secukinumab"]);
    expect(addWords(["x"], " X ,, ")).toBeNull();
  });

  it("does not add the 201st word", () => {
    const full = Array.from({ length: 199 }, (_, i) => `w${i}`);
    expect(addWords(full, "one, two")).toEqual([...full, "one"]);
    expect(canAddWords("three", 200, false)).toBe(false);
  });

  it.each([
    ["", false],
    ["  ", false],
    ["a:b", false],
    ["x".repeat(121), false],
    ["line\u0007", false],
    ["Adalimumab", true],
  ])("the Add button for %j", (text, allowed) => {
    expect(canAddWords(text, 0, false)).toBe(allowed);
  });
});

describe("voice macros", () => {
  it("adds a macro; a leading comma means no leading space", () => {
    const list = addMacro([], "  comma ", ", ", 42)!;
    expect(list).toEqual([{ id: "custom-42", trigger: "comma", replacement: ", ", enabled: true, noLeadingSpace: true }]);
    expect(addMacro([], "normal exam", "Normal exam.", 1)![0].noLeadingSpace).toBe(false);
  });

  it("does not add the 101st macro", () => {
    const full = Array.from({ length: 100 }, (_, i) => ({ id: `m${i}`, trigger: "t", replacement: "r", enabled: true }));
    expect(addMacro(full, "x", "y", 1)).toBeNull();
  });
});

describe("settings values", () => {
  it("an overlay position of none shows Hidden and the default side", () => {
    expect(shownOverlayVisibility({ overlay_position: "none", overlay_visibility: "always" })).toBe("hidden");
    expect(shownOverlayPosition({ overlay_position: "none" })).toBe("bottom");
    expect(shownOverlayVisibility({})).toBe("always");
    expect(shownOverlayPosition({ overlay_position: "top" })).toBe("top");
  });

  it("debug mode adds the Debug tab and the 5-second unload option", () => {
    expect(settingsTabs(false).map(([id]) => id)).toEqual(["recording", "privacy", "appearance", "account", "advanced"]);
    expect(settingsTabs(true).at(-1)).toEqual(["debug", "Debug"]);
    expect(unloadOptions(false).some(([v]) => v === "sec5")).toBe(false);
    expect(unloadOptions(true).at(-1)).toEqual(["sec5", "After 5 seconds (Debug)"]);
  });

  it("specialties without a label of their own start with a capital", () => {
    expect(SPECIALTIES[0]).toEqual(["general", "General / Family medicine"]);
    expect(Object.fromEntries(SPECIALTIES).cardiology).toBe("Cardiology");
    expect(Object.fromEntries(SPECIALTIES).ent).toBe("ENT");
  });

  it("tab keys wrap around", () => {
    const tabs = settingsTabs(false).map(([id]) => id);
    expect(tabForKey(tabs, "advanced", "ArrowRight")).toBe("recording");
    expect(tabForKey(tabs, "recording", "ArrowLeft")).toBe("advanced");
    expect(tabForKey(tabs, "privacy", "End")).toBe("advanced");
    expect(tabForKey(tabs, "privacy", "Home")).toBe("recording");
    expect(tabForKey(tabs, "privacy", "a")).toBeNull();
  });
});

describe("templates", () => {
  const lists = {
    userPrompts: [{ id: "u1", name: " soap note (standard) " }, { id: "u2" }],
    defaultPrompts: [{ id: "d1", name: "SOAP Note (Standard)" }, { id: "d2", name: "Progress Note (12)", useCount: 4 }],
    publicPrompts: [{ id: "d1", name: "Shadow" }],
  };

  it("the settings list: named, one per id, the label without a trailing count", () => {
    const options = templateOptions(lists);
    expect(options.map((o) => [o.id, o.value, o.label])).toEqual([
      ["user:u1", " soap note (standard) ", " soap note (standard) "],
      ["default:d1", "SOAP Note (Standard)", "SOAP Note (Standard)"],
      ["default:d2", "Progress Note (12)", "Progress Note"],
    ]);
  });

  it("the Home list keeps one option per name, the user's", () => {
    expect(homeTemplateOptions(lists).map((o) => o.id)).toEqual(["user:u1", "default:d2", "public:d1"]);
  });
});

describe("offline password", () => {
  it.each([
    ["abc1!", "abc1!", "Password must be at least 8 characters"],
    ["abcdefg!", "abcdefg!", "Password must contain at least one number"],
    ["abcdefg1-_", "abcdefg1-_", "Password must contain at least one symbol"],
    ["abcdefg1!", "abcdefg1?", "Passwords do not match"],
    ["abcdefg1!", "abcdefg1!", null],
  ])("%j", (password, confirm, problem) => {
    expect(passwordProblem(password, confirm)).toBe(problem);
  });
});
