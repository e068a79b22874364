import { describe, expect, it } from "vitest";
import type { NoteListItem } from "../notes/note_list_feed";
import { STORED_NOTE_NO_TEMPLATE } from "../notes/pipeline";
import { dayLabel, filterNotes, generateFailureText, latestNote, noteState, previewLine, withDayLabels } from "./note_rules";

const item = (id: string, over: Partial<NoteListItem> = {}): NoteListItem => ({
  id,
  source: "cloud",
  title: `Note ${id}`,
  content: `Content ${id}`,
  transcript: "",
  created: 0,
  locked: false,
  failed: false,
  ...over,
});

describe("note list rules", () => {
  const notes = [
    item("c1", { created: 10 }),
    item("l1", { source: "local", created: 30 }),
    item("c2", { created: 20, transcript: "Patient BP elevated" }),
  ];

  it.each([
    ["all", "", ["l1", "c2", "c1"]],
    ["cloud", "", ["c2", "c1"]],
    ["local", "", ["l1"]],
    ["all", " bp ", ["c2"]],
    ["local", "bp", []],
    ["all", "CONTENT C1", ["c1"]],
  ] as const)("filter %s with search %j", (filter, search, ids) => {
    expect(filterNotes(notes, filter, search).map((n) => n.id)).toEqual(ids);
  });

  it("labels today, yesterday, this year's and last year's days", () => {
    const now = new Date(2026, 11, 17, 9, 0).getTime();
    expect(dayLabel(new Date(2026, 11, 17, 0, 5).getTime(), now)).toBe("Today");
    expect(dayLabel(new Date(2026, 11, 16, 23, 59).getTime(), now)).toBe("Yesterday");
    expect(dayLabel(new Date(2025, 2, 3).getTime(), now)).toMatch(/March 3, 2025|3 March 2025/);
    expect(dayLabel(new Date(2026, 2, 3).getTime(), now)).not.toMatch(/2026/);
    const rows = withDayLabels(
      [item("a", { created: now }), item("b", { created: now - 1000 }), item("c", { created: now - 86400000 })],
      now,
    );
    expect(rows.map((r) => r.label)).toEqual(["Today", null, "Yesterday"]);
  });

  it("offers the newest usable note across both sources for Smart Push", () => {
    const list = [
      item("cloud-old", { created: 100 }),
      item("local-new", { source: "local", created: 500 }),
      item("locked", { source: "local", created: 900, locked: true }),
      item("blank", { created: 800, content: " " }),
    ];
    expect(latestNote(list)?.id).toBe("local-new");
    expect(latestNote(list, item("open", { created: 1 }))?.id).toBe("open");
    expect(latestNote(list, item("open", { failed: true }))?.id).toBe("local-new");
    expect(latestNote([])).toBeNull();
  });

  it("previews rows without Markdown marks", () => {
    expect(previewLine(item("x", { content: "## **Plan** _rest_ `now`" }))).toBe("Plan rest now");
    expect(previewLine(item("x", { content: "" }))).toBe("Open note");
    expect(previewLine(item("x", { locked: true }))).toBe("Unlock to read");
    expect(previewLine(item("x", { failed: true }))).toBe("Unable to read note");
    expect(previewLine(item("x", { failed: true, keyMissing: true }))).toBe("Device key missing");
    expect(previewLine(item("x", { content: "a".repeat(200) }))).toHaveLength(110);
  });
});

describe("the state of a cloud note", () => {
  it.each([
    ["a generated cloud note", item("c1"), [], null],
    ["a cloud note holding only its transcript", item("c1", { notGenerated: true }), [], "not-generated"],
    ["a cloud note this page generates", item("c1", { notGenerated: true }), ["c1"], "generating"],
    ["another note being generated", item("c1", { notGenerated: true }), ["c2"], "not-generated"],
    ["a note of this device", item("1", { source: "local", notGenerated: true }), ["1"], null],
    ["a note that cannot be read", item("c1", { failed: true, notGenerated: true }), [], null],
  ] as const)("%s", (_, note, generating, state) => {
    expect(noteState(note, generating)).toBe(state);
  });

  it("words a failed generation so the user knows the transcript is kept", () => {
    expect(generateFailureText("HTTP 500: generation is down")).toBe(
      "The note could not be generated (HTTP 500: generation is down). Your transcript is kept in this note: try again.",
    );
    expect(generateFailureText(STORED_NOTE_NO_TEMPLATE)).toBe(STORED_NOTE_NO_TEMPLATE);
  });
});
