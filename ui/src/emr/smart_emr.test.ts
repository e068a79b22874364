// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { webResponse } from "../cloud/web_fetch";
import {
  cleanWindowTitle,
  createEmrContextStore,
  createSmartEmr,
  localMapping,
  noteSections,
  pageForWebApi,
  parseAiMapping,
  type EmrField,
  type EmrSnapshot,
} from "./smart_emr";

const field = (id: string, label: string, over: Partial<EmrField> = {}): EmrField => ({
  id,
  label,
  currentValue: "",
  writable: true,
  isMultiline: false,
  ...over,
});
const snapshot = (over: Partial<EmrSnapshot> = {}): EmrSnapshot => ({
  snapshotId: "s1",
  appName: "ChartDesk",
  windowTitle: "Jane Doe - ChartDesk - Google Chrome",
  visibleText: "Jane Doe, 54. BP 150/90.",
  fields: [],
  ...over,
});

describe("window titles and page text", () => {
  it.each([
    ["Jane Doe - ChartDesk - Google Chrome", "ChartDesk", "Jane Doe"],
    ["Jane  Doe - Audio playing", "ChartDesk", "Jane Doe"],
    ["chartdesk", "ChartDesk", ""],
    ["Visit - Microsoft Edge - Work", "", "Visit"],
    ["", "ChartDesk", ""],
  ])("cleans %j", (title, app, clean) => expect(cleanWindowTitle(title, app)).toBe(clean));

  it("escapes the page text and makes a slug address", () => {
    const page = pageForWebApi(snapshot({ visibleText: "a < b & c", fields: [field("f", "Plan", { currentValue: " Rest " })] }));
    expect(page.pageContent).toBe(
      "<html><body><pre>Window: ChartDesk - Jane Doe - ChartDesk - Google Chrome\n\na &lt; b &amp; c\n\nForm Fields:\nPlan: Rest</pre></body></html>",
    );
    expect(page.pageUrl).toBe("desktop://chartdesk/jane-doe-chartdesk-google-chrome");
  });
});

describe("note sections and field mapping", () => {
  const note = "Intro line.\n## Assessment\nLikely viral.\nPlan: Rest and fluids.\n**Medications:** none";

  it("cuts a note at headings, bold labels and known plain labels", () => {
    expect(noteSections(note)).toEqual([
      { id: "section_0", title: "Clinical Note", content: "Intro line." },
      { id: "section_1", title: "Assessment", content: "Likely viral." },
      { id: "section_2", title: "Plan", content: "Rest and fluids." },
      { id: "section_3", title: "Medications", content: "none" },
    ]);
    expect(noteSections("Just text")).toEqual([{ id: "section_0", title: "Clinical Note", content: "Just text" }]);
    expect(noteSections("  ")).toEqual([]);
  });

  it("maps sections to fields by heading group and words, else the whole note to a multiline field", () => {
    const fields = [field("a", "Assessment"), field("p", "Treatment Plan"), field("x", "Billing", { writable: false })];
    expect(localMapping(note, fields).map((f) => [f.fieldId, f.proposedValue])).toEqual([
      ["a", "Likely viral."],
      ["p", "Rest and fluids."],
    ]);
    const unrelated = [field("z", "Insurer"), field("m", "Free text", { isMultiline: true })];
    expect(localMapping(note, unrelated).map((f) => f.fieldId)).toEqual(["m"]);
    expect(localMapping(note, [field("one", "Anything", { currentValue: "old" })])[0]).toMatchObject({
      proposedValue: note.trim(),
      replaceExisting: false,
      selected: true,
    });
  });

  it("reads the web API's field operations: later lines win, unknown fields and operations are skipped", () => {
    const lines = [
      JSON.stringify({ operation: "pasteTextIntoField", params: { selector: "#a", content: "first" } }),
      "not json",
      JSON.stringify({ operation: "click", params: { selector: "#p", content: "no" } }),
      JSON.stringify({ operation: "pasteNumberIntoField", params: { selector: "p", value: 12 } }),
      JSON.stringify({ operation: "pasteTextIntoField", params: { selector: "#a", content: " second " } }),
      JSON.stringify({ operation: "pasteTextIntoField", params: { selector: "#ghost", content: "x" } }),
    ].join("\n");
    expect(parseAiMapping(lines, [field("p", "Plan"), field("a", "Assessment")]).map((f) => [f.fieldId, f.proposedValue])).toEqual([
      ["p", "12"],
      ["a", "second"],
    ]);
  });
});

describe("Smart Pull and Smart Push", () => {
  function setup(over: { privacy?: boolean; uid?: string | null; web?: () => Promise<ReturnType<typeof webResponse>>; snap?: EmrSnapshot } = {}) {
    const notified: Record<string, unknown>[] = [];
    const emr = createEmrContextStore(async (s) => notified.push(s));
    const calls: [string, Record<string, unknown> | undefined][] = [];
    let operation: string | null = null;
    const smart = createSmartEmr({
      invoke: (async (command: string, args?: Record<string, unknown>) => {
        calls.push([command, args]);
        if (command === "capture_emr_snapshot") return over.snap ?? snapshot();
        if (command === "push_emr_fields") return { filledCount: 1, failedCount: 0, abortedReason: null, results: [] };
        return null;
      }) as never,
      webFetch: vi.fn(over.web ?? (async () => webResponse(200, JSON.stringify({ success: true, extractedContent: " Summary " })))),
      smartPullUrl: "https://app/api/smart-pull",
      inPlaceUrl: "https://app/api/chat/generate/inplace?stream=true",
      currentUid: () => (over.uid === undefined ? "u1" : over.uid),
      privacy: () => over.privacy ?? false,
      emr,
      currentOperation: () => operation,
      now: () => 5,
    });
    return { smart, emr, notified, calls, setOperation: (id: string | null) => (operation = id) };
  }

  it.each([
    ["the web API's extract", async () => webResponse(200, JSON.stringify({ success: true, extractedContent: " Summary " })), "Summary"],
    ["the visible text when the answer is n/a", async () => webResponse(200, JSON.stringify({ success: true, extractedContent: "N/A" })), "Jane Doe, 54. BP 150/90."],
    ["the visible text when the web API fails", async () => Promise.reject("offline"), "Jane Doe, 54. BP 150/90."],
  ])("pulls %s and tells the core", async (_, web, content) => {
    const t = setup({ web });
    const context = await t.smart.smartPull();
    expect(context).toMatchObject({ content, appName: "ChartDesk", windowTitle: "Jane Doe", ownerUid: "u1", capturedAt: 5 });
    expect(t.emr.contextFor("u1")?.content).toBe(content);
    expect(t.emr.contextFor("u2")).toBeNull();
    expect(t.notified.at(-1)).toEqual({ attached: true, label: "Jane Doe", pulling: false, error: null });
    expect(t.emr.store.get().pulling).toBe(false);
  });

  it.each([
    [{ privacy: true }, "Smart Pull is disabled while Privacy Mode is on."],
    [{ uid: null }, "Sign in to use Smart Pull."],
    [{ snap: snapshot({ visibleText: " ", fields: [field("a", "A")] }) }, "No readable chart text was found in ChartDesk. Bring the patient chart window into view and try again."],
  ])("refuses a pull: %j", async (over, message) => {
    const t = setup(over);
    await expect(t.smart.smartPull()).rejects.toThrow(message);
    expect(t.emr.store.get()).toMatchObject({ error: message, pulling: false, attached: null });
  });

  it("drops the pulled chart when another chart of the application shows, and when the next visit starts", async () => {
    const t = setup();
    await t.smart.smartPull();
    // The same chart again keeps it.
    expect(t.emr.observeSnapshot(snapshot({ windowTitle: "Jane Doe - ChartDesk" }))).toBe(false);
    expect(t.emr.observeSnapshot(snapshot({ windowTitle: "John Roe - ChartDesk - Google Chrome" }))).toBe(true);
    expect(t.emr.contextFor("u1")).toBeNull();
    expect(t.notified.at(-1)).toEqual({ attached: false, label: null, pulling: false, error: null });

    // Pulled between visits: it belongs to the next visit, and the one after drops it.
    await t.smart.smartPull();
    t.emr.observeOperation("visit-1");
    t.emr.observeOperation(null);
    expect(t.emr.contextFor("u1")).not.toBeNull();
    t.emr.observeOperation("visit-2");
    expect(t.emr.contextFor("u1")).toBeNull();

    // Pulled during a visit: the next visit drops it.
    t.setOperation("visit-3");
    await t.smart.smartPull();
    t.emr.observeOperation("visit-3");
    expect(t.emr.contextFor("u1")).not.toBeNull();
    t.emr.observeOperation("visit-4");
    expect(t.emr.contextFor("u1")).toBeNull();
  });

  it.each([
    ["no writable field: guided", [field("r", "Read only", { writable: false })], "guided", "guided"],
    ["one field: the whole note", [field("a", "Notes")], "fields", "single_field"],
    ["several fields: the web API's mapping", [field("a", "Assessment"), field("p", "Plan")], "fields", "ai"],
  ])("prepares a push with %s", async (_, fields, mode, source) => {
    const web = async () =>
      webResponse(200, JSON.stringify({ operation: "pasteTextIntoField", params: { selector: "#p", content: "Rest" } }));
    const t = setup({ web, snap: snapshot({ fields }) });
    const prepared = await t.smart.prepareSmartPush("## Assessment\nViral\n## Plan\nRest", "Visit note");
    expect(prepared).toMatchObject({ mode, mappingSource: source });
    expect(prepared.sections).toHaveLength(2);
  });

  it("falls back to the local mapping and pushes only selected, non-blank proposals", async () => {
    const t = setup({ web: async () => webResponse(500, "down"), snap: snapshot({ fields: [field("a", "Assessment", { isMultiline: true }), field("p", "Plan")] }) });
    const prepared = await t.smart.prepareSmartPush("## Assessment\nViral\n## Plan\nRest", "Visit note");
    expect(prepared.mappingSource).toBe("local");
    const [a, p] = prepared.fills;
    expect(await t.smart.pushSmartFills(prepared.snapshot, [{ ...a, selected: false }, { ...p, proposedValue: " " }], true)).toEqual({
      filledCount: 0,
      failedCount: 0,
      abortedReason: null,
      results: [],
    });
    expect(t.calls.map((c) => c[0])).not.toContain("push_emr_fields");
    await t.smart.pushSmartFills(prepared.snapshot, prepared.fills, true);
    expect(t.calls.find((c) => c[0] === "push_emr_fields")?.[1]).toEqual({
      snapshotId: "s1",
      expectedWindowTitle: "Jane Doe - ChartDesk - Google Chrome",
      fills: [
        { fieldId: "a", value: "Viral", richText: true, replaceExisting: true },
        { fieldId: "p", value: "Rest", richText: false, replaceExisting: true },
      ],
    });
    await expect(setup({ privacy: true }).smart.prepareSmartPush("x", "y")).rejects.toThrow("Smart Push is disabled while Privacy Mode is on.");
  });
});
