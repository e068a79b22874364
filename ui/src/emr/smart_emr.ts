// Smart Pull (read the open EMR chart and keep it as context for the next cloud note) and Smart
// Push (map a finished note onto the EMR window's writable fields and have the core fill them).
import { createStore } from "../lib/store";
import type { WebResponse } from "../cloud/web_fetch";

export interface EmrField {
  id: string;
  label: string;
  currentValue: string;
  writable: boolean;
  isMultiline: boolean;
}

export interface EmrSnapshot {
  snapshotId: string;
  appName: string;
  windowTitle: string;
  visibleText: string;
  fields: EmrField[];
}

export interface PulledContext {
  content: string;
  appName: string;
  windowTitle: string;
  capturedAt: number;
  ownerUid: string;
  // The cleaned title of the chart it came from, and the visit it belongs to (see the store).
  chartTitle: string;
  visitId: string | null;
}

export interface NoteSection {
  id: string;
  title: string;
  content: string;
}

export interface FillProposal {
  fieldId: string;
  label: string;
  currentValue: string;
  proposedValue: string;
  selected: boolean;
  replaceExisting: boolean;
  isMultiline: boolean;
}

export interface PreparedPush {
  mode: "fields" | "guided";
  snapshot: EmrSnapshot;
  fills: FillProposal[];
  sections: NoteSection[];
  mappingSource: "guided" | "single_field" | "ai" | "local";
}

export interface PushResult {
  filledCount: number;
  failedCount: number;
  abortedReason: string | null;
  results: { fieldId: string; status: string; error?: string | null }[];
}

export const PULL_PRIVACY = "Smart Pull is disabled while Privacy Mode is on.";
export const PUSH_PRIVACY = "Smart Push is disabled while Privacy Mode is on.";
export const CAPTURE_PRIVACY = "Smart Pull and Smart Push are disabled while Privacy Mode is on.";
export const PULL_SIGNED_OUT = "Sign in to use Smart Pull.";

const HEADING_GROUPS: string[][] = [
  ["chief complaint", "cc", "reason for visit", "presenting complaint", "visit reason"],
  ["history of present illness", "hpi", "subjective", "history", "present illness"],
  ["review of systems", "ros"],
  ["past medical history", "pmh", "medical history"],
  ["medications", "meds", "current medications", "prescriptions"],
  ["allergies", "drug allergies"],
  ["vitals", "vital signs"],
  ["physical exam", "physical examination", "objective", "exam", "pe"],
  ["assessment", "impression", "diagnosis", "diagnoses", "problem list"],
  ["plan", "treatment plan", "treatment", "follow up", "follow-up", "recommendations", "next steps"],
  ["assessment and plan", "assessment & plan", "a&p", "ap"],
  ["summary", "clinical summary", "note", "progress note", "encounter note", "visit note"],
];

export function normaliseHeading(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9& ]+/g, " ")
    .replace(/ +/g, " ")
    .trim();
}

const GROUPS = HEADING_GROUPS.map((g) => g.map(normaliseHeading));

export function isKnownHeading(label: string): boolean {
  const n = normaliseHeading(label);
  return GROUPS.some((g) => g.some((s) => n === s || n.startsWith(`${s} `)));
}

export function headingGroup(label: string): number | null {
  const n = normaliseHeading(label);
  if (!n) return null;
  const i = GROUPS.findIndex((g) => g.some((s) => s === n || n.includes(s) || s.includes(n)));
  return i < 0 ? null : i;
}

export function wordOverlap(a: string, b: string): number {
  const words = (t: string) => new Set(normaliseHeading(t).split(" ").filter((w) => w.length > 1));
  const x = words(a);
  const y = words(b);
  if (x.size === 0 || y.size === 0) return 0;
  let common = 0;
  for (const w of x) if (y.has(w)) common++;
  return common / Math.max(x.size, y.size);
}

const escapeRegex = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

export function cleanWindowTitle(title: string, appName: string): string {
  let t = title.replace(/\s+/g, " ").trim();
  if (!t) return "";
  for (const tail of ["High memory usage", "Memory usage", "Audio playing"]) {
    t = t.replace(new RegExp(`\\s+-\\s+\\b${tail}\\b.*$`, "i"), "");
  }
  if (appName.trim()) t = t.replace(new RegExp(`\\s+-\\s+${escapeRegex(appName.trim())}(\\s+-.*)?$`, "i"), "");
  t = t.replace(/\s+-\s+(Google Chrome|Microsoft Edge|Safari|Firefox|Arc|Brave)(\s+-.*)?$/i, "");
  t = t.trim();
  return t.toLowerCase() === appName.trim().toLowerCase() ? "" : t;
}

const slug = (text: string) => {
  const s = text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 60);
  return s || "window";
};

export function pageForWebApi(snapshot: EmrSnapshot): { text: string; pageContent: string; pageUrl: string } {
  const parts: string[] = [];
  if (snapshot.windowTitle) parts.push(`Window: ${snapshot.appName} - ${snapshot.windowTitle}`);
  if (snapshot.visibleText?.trim()) parts.push(snapshot.visibleText.trim());
  const filled = (snapshot.fields ?? []).filter((f) => f.currentValue?.trim());
  if (filled.length) parts.push(["Form Fields:", ...filled.map((f) => `${f.label}: ${f.currentValue.trim()}`)].join("\n"));
  const text = parts.join("\n\n").slice(0, 20000);
  const escaped = text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  return {
    text,
    pageContent: `<html><body><pre>${escaped}</pre></body></html>`,
    pageUrl: `desktop://${slug(snapshot.appName ?? "")}/${slug(snapshot.windowTitle ?? "")}`,
  };
}

export function noteSections(note: string): NoteSection[] {
  const whole = note.trim();
  if (!whole) return [];
  const sections: NoteSection[] = [];
  let title = "Clinical Note";
  let lines: string[] = [];
  const close = () => {
    const content = lines.join("\n").trim();
    if (content) sections.push({ id: `section_${sections.length}`, title, content });
    lines = [];
  };
  for (const line of note.split(/\r?\n/)) {
    const heading = line.match(/^\s*#{1,4}\s+(.+?)\s*#*\s*$/);
    const bold = line.match(/^\s*\*\*([A-Za-z][A-Za-z0-9 &/'()-]{1,48}?):?\*\*\s*:?\s*(.*)$/);
    const plain = line.match(/^\s*([A-Z][A-Za-z &/'()-]{1,36}):\s*(.*)$/);
    if (heading) {
      close();
      title = heading[1].replace(/[*_`:]/g, "").trim() || "Section";
    } else if (bold) {
      close();
      title = bold[1].trim();
      if (bold[2].trim()) lines.push(bold[2]);
    } else if (plain && isKnownHeading(plain[1])) {
      close();
      title = plain[1].trim();
      if (plain[2].trim()) lines.push(plain[2]);
    } else {
      lines.push(line);
    }
  }
  close();
  return sections.length ? sections : [{ id: "section_0", title: "Clinical Note", content: whole }];
}

const proposal = (field: EmrField, value: string): FillProposal => ({
  fieldId: field.id,
  label: field.label,
  currentValue: field.currentValue ?? "",
  proposedValue: value,
  selected: true,
  replaceExisting: !(field.currentValue ?? "").trim(),
  isMultiline: field.isMultiline,
});

export function localMapping(note: string, fields: EmrField[]): FillProposal[] {
  const writable = fields.filter((f) => f.writable);
  if (writable.length === 0) return [];
  if (writable.length === 1) return [proposal(writable[0], note.trim())];
  const sections = noteSections(note);
  const used = new Set<string>();
  const out: FillProposal[] = [];
  for (const field of writable) {
    let best: NoteSection | null = null;
    let bestScore = -1;
    const fieldGroup = headingGroup(field.label);
    for (const section of sections) {
      if (used.has(section.id)) continue;
      let score = wordOverlap(field.label, section.title);
      if (fieldGroup !== null && fieldGroup === headingGroup(section.title)) score = Math.max(score, 0.95);
      if (score > bestScore) {
        best = section;
        bestScore = score;
      }
    }
    if (best && bestScore >= 0.45) {
      used.add(best.id);
      out.push(proposal(field, best.content));
    }
  }
  if (out.length === 0) {
    const target = writable.find((f) => f.isMultiline) ?? writable[0];
    return [proposal(target, note.trim())];
  }
  return out;
}

const FIELD_OPERATIONS = new Set(["pasteTextIntoField", "pasteNumberIntoField", "pasteDateIntoField"]);

export function parseAiMapping(answer: string, fields: EmrField[]): FillProposal[] {
  const writable = fields.filter((f) => f.writable);
  const values = new Map<string, string>();
  for (const raw of answer.split("\n")) {
    const line = raw.trim();
    if (!line) continue;
    let op: { operation?: unknown; params?: Record<string, unknown> };
    try {
      op = JSON.parse(line);
    } catch {
      continue;
    }
    if (!op || typeof op !== "object" || !FIELD_OPERATIONS.has(op.operation as string) || !op.params) continue;
    const selector = String(op.params.selector ?? "").trim().replace(/^#/, "");
    if (!writable.some((f) => f.id === selector)) continue;
    const p = op.params;
    const value = (typeof p.content === "string" ? p.content : p.value !== undefined && p.value !== null ? String(p.value) : typeof p.date === "string" ? p.date : "").trim();
    if (!value) continue;
    values.set(selector, value);
  }
  return writable.filter((f) => values.has(f.id)).map((f) => proposal(f, values.get(f.id)!));
}

// The pulled chart context of the page. It belongs to one visit and one chart: it is dropped when
// a later visit starts, and when a snapshot of the same EMR application shows another chart.
export function createEmrContextStore(notify: (status: Record<string, unknown>) => Promise<unknown>) {
  const store = createStore<{ attached: PulledContext | null; pulling: boolean; error: string | null }>({
    attached: null,
    pulling: false,
    error: null,
  });
  const send = (status: Record<string, unknown>) => void notify(status).catch(() => undefined);
  const clear = () => {
    store.set({ attached: null, pulling: false, error: null });
    send({ attached: false, label: null, pulling: false, error: null });
  };
  return {
    store,
    send,
    setAttached: (attached: PulledContext | null) => store.set({ attached, error: null }),
    setPulling: (pulling: boolean) => store.set({ pulling }),
    setError: (error: string | null) => store.set({ error }),
    setContent(content: string) {
      const a = store.get().attached;
      if (a) store.set({ attached: { ...a, content } });
    },
    clear,
    // The context that counts for `uid`: its own and not blank.
    contextFor(uid: string | null): PulledContext | null {
      const a = store.get().attached;
      return a && uid && a.ownerUid === uid && a.content.trim() ? a : null;
    },
    // The companion's current operation: a context pulled between visits belongs to the next one;
    // once its visit is over, the start of another drops it.
    observeOperation(operationId: string | null) {
      const a = store.get().attached;
      if (!a || !operationId || a.visitId === operationId) return;
      if (a.visitId === null) store.set({ attached: { ...a, visitId: operationId } });
      else clear();
    },
    // Any snapshot of the EMR: the same application with another chart open drops the context.
    observeSnapshot(snapshot: EmrSnapshot): boolean {
      const a = store.get().attached;
      if (!a || snapshot.appName !== a.appName) return false;
      if (cleanWindowTitle(snapshot.windowTitle ?? "", snapshot.appName) === a.chartTitle) return false;
      clear();
      return true;
    },
  };
}

export type EmrContextStore = ReturnType<typeof createEmrContextStore>;

export interface SmartDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  webFetch: (url: string, options: { method?: string; headers?: Record<string, string>; body?: unknown }) => Promise<WebResponse>;
  smartPullUrl: string;
  inPlaceUrl: string;
  currentUid: () => string | null;
  privacy: () => boolean;
  emr: EmrContextStore;
  currentOperation: () => string | null;
  now?: () => number;
}

const errorText = (e: unknown) => (typeof e === "string" ? e : (e as Error)?.message || String(e));

export function createSmartEmr(deps: SmartDeps) {
  async function capture(): Promise<EmrSnapshot> {
    if (deps.privacy()) throw new Error(CAPTURE_PRIVACY);
    const snapshot = await deps.invoke<EmrSnapshot>("capture_emr_snapshot");
    deps.emr.observeSnapshot(snapshot);
    return snapshot;
  }

  const label = (a: PulledContext | null) => (a ? a.windowTitle || a.appName : null);

  async function smartPull(given?: EmrSnapshot): Promise<PulledContext> {
    const emr = deps.emr;
    try {
      const uid = deps.currentUid();
      if (!uid) throw new Error(PULL_SIGNED_OUT);
      if (deps.privacy()) throw new Error(PULL_PRIVACY);
      emr.store.set({ pulling: true, error: null });
      const before = emr.store.get().attached;
      emr.send({ attached: before !== null, label: label(before), pulling: true, error: null });
      const snapshot = given ?? (await capture());
      if (given) emr.observeSnapshot(given);
      const page = pageForWebApi(snapshot);
      const visibleBlank = !snapshot.visibleText?.trim();
      const fieldsBlank = (snapshot.fields ?? []).every((f) => !f.currentValue?.trim());
      if (visibleBlank && fieldsBlank) {
        throw new Error(`No readable chart text was found in ${snapshot.appName}. Bring the patient chart window into view and try again.`);
      }
      let content = "";
      try {
        const response = await deps.webFetch(deps.smartPullUrl, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: { pageContent: page.pageContent, pageUrl: page.pageUrl, forceRefresh: true },
        });
        if (response.ok) {
          const answer = await response.json<{ success?: unknown; extractedContent?: unknown }>();
          const extracted = typeof answer?.extractedContent === "string" ? answer.extractedContent.trim() : "";
          if (answer?.success === true && extracted && extracted.toLowerCase() !== "n/a") content = extracted;
        }
      } catch {
        // The visible text serves instead.
      }
      if (!content) content = (snapshot.visibleText ?? "").trim().slice(0, 6000);
      const chartTitle = cleanWindowTitle(snapshot.windowTitle ?? "", snapshot.appName);
      const context: PulledContext = {
        content,
        appName: snapshot.appName,
        windowTitle: chartTitle || snapshot.appName,
        capturedAt: deps.now?.() ?? Date.now(),
        ownerUid: uid,
        chartTitle,
        visitId: deps.currentOperation(),
      };
      if (deps.currentUid() !== uid || deps.privacy()) throw new Error(deps.privacy() ? PULL_PRIVACY : PULL_SIGNED_OUT);
      emr.setAttached(context);
      emr.send({ attached: true, label: context.windowTitle, pulling: false, error: null });
      return context;
    } catch (error) {
      const message = errorText(error);
      emr.store.set({ error: message });
      emr.send({ attached: emr.store.get().attached !== null, label: null, pulling: false, error: message });
      throw new Error(message);
    } finally {
      emr.store.set({ pulling: false });
    }
  }

  async function prepareSmartPush(note: string, title: string, given?: EmrSnapshot): Promise<PreparedPush> {
    if (deps.privacy()) throw new Error(PUSH_PRIVACY);
    const snapshot = given ?? (await capture());
    if (given) deps.emr.observeSnapshot(given);
    const sections = noteSections(note);
    const writable = (snapshot.fields ?? []).filter((f) => f.writable);
    if (writable.length === 0) return { mode: "guided", snapshot, fills: [], sections, mappingSource: "guided" };
    if (writable.length === 1) return { mode: "fields", snapshot, fills: localMapping(note, writable), sections, mappingSource: "single_field" };
    try {
      const response = await deps.webFetch(deps.inPlaceUrl, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: {
          prompt: {
            id: "desktop-smart-push",
            name: title || "EMR Smart Push",
            additionalInfo:
              "Map the provided completed clinical note accurately into the matching EMR fields using pasteTextIntoField. Do not invent clinical facts. Only fill fields that clearly match content present in the note.",
            sections: [
              {
                name: snapshot.windowTitle || snapshot.appName || "EMR Form",
                fields: writable.map((f) => ({ name: f.label, type: "text", selector: `#${f.id}` })),
              },
            ],
          },
          conversation: {
            medicalContext: {
              transcript: { chunks: [{ text: note, timestamp: 0 }], language: "en", translating: false },
              additionalContext: [{ content: `Target EMR application: ${snapshot.appName} (${snapshot.windowTitle})` }],
            },
          },
        },
      });
      if (response.ok) {
        const fills = parseAiMapping(await response.text(), writable);
        if (fills.length) return { mode: "fields", snapshot, fills, sections, mappingSource: "ai" };
      }
    } catch {
      // The local mapping serves instead.
    }
    return { mode: "fields", snapshot, fills: localMapping(note, writable), sections, mappingSource: "local" };
  }

  async function pushSmartFills(snapshot: EmrSnapshot, proposals: FillProposal[], richText: boolean): Promise<PushResult> {
    if (deps.privacy()) throw new Error(PUSH_PRIVACY);
    const fills = proposals
      .filter((p) => p.selected && p.proposedValue.trim())
      .map((p) => ({ fieldId: p.fieldId, value: p.proposedValue, richText: richText && p.isMultiline, replaceExisting: p.replaceExisting }));
    if (fills.length === 0) return { filledCount: 0, failedCount: 0, abortedReason: null, results: [] };
    return deps.invoke<PushResult>("push_emr_fields", { snapshotId: snapshot.snapshotId, expectedWindowTitle: snapshot.windowTitle, fills });
  }

  return { capture, smartPull, prepareSmartPush, pushSmartFills };
}
