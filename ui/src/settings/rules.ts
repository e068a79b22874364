// The settings page's rules that do not depend on the page: the drop-down list's ranking and
// placement, the dictionary words and voice macros, the template options and the shown values.
import type { DictationMacro } from "../stores/ui_settings_store";
import type { Template, TemplateLists } from "../notes/templates";

export interface MenuOption {
  value: string;
  label: string;
  description?: string;
  group?: string;
  useCount?: number;
  id?: string;
}

// The list of a drop-down: with a blank search, the user's options first, then by use count; with a
// search, by how well the label (or description) matches, then by use count.
export function rankOptions(options: MenuOption[], search: string): MenuOption[] {
  const q = search.trim().toLowerCase();
  const uses = (o: MenuOption) => o.useCount ?? 0;
  const indexed = options.map((o, i) => ({ o, i }));
  if (!q) {
    const rank = (o: MenuOption) => (o.group === "user" ? 1 : 0);
    return indexed.sort((a, b) => rank(b.o) - rank(a.o) || uses(b.o) - uses(a.o) || a.i - b.i).map((x) => x.o);
  }
  const score = (o: MenuOption) => {
    const label = o.label.toLowerCase();
    if (label === q) return 1000;
    if (label.startsWith(q)) return 500;
    if (label.split(/[\s\-_()]+/).some((w) => w && w.startsWith(q))) return 200;
    if (label.includes(q)) return 100;
    if ((o.description ?? "").toLowerCase().includes(q)) return 50;
    return 0;
  };
  return indexed
    .map((x) => ({ ...x, s: score(x.o) }))
    .filter((x) => x.s > 0)
    .sort((a, b) => b.s - a.s || uses(b.o) - uses(a.o) || a.i - b.i)
    .map((x) => x.o);
}

export interface Rect {
  top: number;
  bottom: number;
  left: number;
  width: number;
}
export interface MenuPlacement {
  above: boolean;
  left: number;
  width: number;
  maxHeight: number;
  // top edge (opening below) or bottom edge measured from the window's top (opening above)
  top?: number;
  bottom?: number;
}

// Where an open drop-down goes: below the trigger unless there is too little room and more above.
export function placeMenu(trigger: Rect, windowWidth: number, windowHeight: number, template: boolean): MenuPlacement {
  const below = windowHeight - trigger.bottom - 10;
  const aboveSpace = trigger.top - 10;
  const above = below < (template ? 240 : 180) && aboveSpace > below;
  const width = Math.min(Math.max(trigger.width, template ? 280 : 190), windowWidth - 20);
  const left = Math.min(Math.max(trigger.left, 10), windowWidth - width - 10);
  const maxHeight = Math.min(Math.max((above ? aboveSpace : below) - 6, 80), 340);
  return above
    ? { above, left, width, maxHeight, bottom: windowHeight - trigger.top + 6 }
    : { above, left, width, maxHeight, top: trigger.bottom + 6 };
}

export const WORD_LIMIT = 200;
export const WORD_LENGTH = 120;
export const MACRO_LIMIT = 100;
// eslint-disable-next-line no-control-regex
const FORBIDDEN = /[\u0000-\u001f/:]/;

// Whether the dictionary's "Add" button may be used for the box's text.
export function canAddWords(text: string, stored: number, updating: boolean): boolean {
  return text.trim() !== "" && !FORBIDDEN.test(text) && text.trim().length <= WORD_LENGTH && stored < WORD_LIMIT && !updating;
}

// The words of the box that are new to the dictionary (null when none is).
export function addWords(stored: string[], text: string): string[] | null {
  const known = new Set(stored.map((w) => w.toLowerCase()));
  const taken: string[] = [];
  for (const piece of text.split(",")) {
    const word = piece.trim().replace(/\s+/g, " ").replace(/[<>"'&]/g, "");
    if (word.length < 1 || word.length > WORD_LENGTH || FORBIDDEN.test(word)) continue;
    if (known.has(word.toLowerCase())) continue;
    if (stored.length + taken.length >= WORD_LIMIT) break;
    known.add(word.toLowerCase());
    taken.push(word);
  }
  return taken.length ? [...stored, ...taken] : null;
}

// A new voice macro after the list (null when the list is full).
export function addMacro(macros: DictationMacro[], trigger: string, replacement: string, now: number): DictationMacro[] | null {
  if (macros.length >= MACRO_LIMIT) return null;
  return [
    ...macros,
    {
      id: `custom-${now}`,
      trigger: trigger.trim(),
      replacement,
      enabled: true,
      noLeadingSpace: /^[,.;:!?\n\r]/.test(replacement),
    },
  ];
}

export const DEFAULT_TEMPLATE = "SOAP Note (Standard)";

// The settings page's template options: user, default, public; unnamed and repeated ids skipped;
// the label without a trailing count in brackets.
export function templateOptions(lists: TemplateLists): (MenuOption & { template: Template })[] {
  const seen = new Set<string>();
  const out: (MenuOption & { template: Template })[] = [];
  for (const [group, t] of templatesByGroup(lists)) {
    if (typeof t.name !== "string" || !t.name || seen.has(t.id)) continue;
    seen.add(t.id);
    out.push({
      id: `${group}:${t.id}`,
      value: t.name,
      label: t.name.replace(/\s*\(\d+\)\s*$/, ""),
      group,
      description: t.description,
      useCount: t.useCount,
      template: t,
    });
  }
  return out;
}

// Every template with its group, in the order the pickers list them: user, default, public.
function templatesByGroup(lists: TemplateLists): [string, Template][] {
  return [
    ...lists.userPrompts.map((t): [string, Template] => ["user", t]),
    ...lists.defaultPrompts.map((t): [string, Template] => ["default", t]),
    ...lists.publicPrompts.map((t): [string, Template] => ["public", t]),
  ];
}

// The Home picker's options: names compared trimmed and without letter case, the first one kept.
export function homeTemplateOptions(lists: TemplateLists): (MenuOption & { template: Template })[] {
  const seen = new Set<string>();
  const out: (MenuOption & { template: Template })[] = [];
  for (const [group, t] of templatesByGroup(lists)) {
    if (typeof t.name !== "string" || !t.name.trim()) continue;
    const key = t.name.trim().toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ id: `${group}:${t.id}`, value: t.name, label: t.name.trim(), group, description: t.description, useCount: t.useCount, template: t });
  }
  return out;
}

export const SPECIALTIES: [string, string][] = [
  "general",
  "cardiology",
  "oncology",
  "neurology",
  "gastroenterology",
  "pulmonology",
  "endocrinology",
  "psychiatry",
  "orthopedics",
  "pediatrics",
  "dermatology",
  "obgyn",
  "anesthesiology",
  "emergency",
  "nephrology",
  "urology",
  "ophthalmology",
  "ent",
  "rheumatology",
].map((v) => {
  const own: Record<string, string> = { general: "General / Family medicine", obgyn: "OB/GYN", ent: "ENT" };
  return [v, own[v] ?? v.charAt(0).toUpperCase() + v.slice(1)];
});

export function unloadOptions(debug: boolean): [string, string][] {
  const options: [string, string][] = [
    ["never", "Never"],
    ["immediately", "Immediately"],
    ["min2", "After 2 minutes"],
    ["min5", "After 5 minutes"],
    ["min10", "After 10 minutes"],
    ["min15", "After 15 minutes"],
    ["hour1", "After 1 hour"],
  ];
  if (debug) options.push(["sec5", "After 5 seconds (Debug)"]);
  return options;
}

export function shownOverlayVisibility(settings: Record<string, unknown>): string {
  if (settings.overlay_position === "none") return "hidden";
  return typeof settings.overlay_visibility === "string" ? settings.overlay_visibility : "always";
}

export function shownOverlayPosition(settings: Record<string, unknown>): string {
  const p = settings.overlay_position;
  return p === "none" || typeof p !== "string" ? "bottom" : p;
}

export const CLEANUP_STYLES: [string, string, string][] = [
  ["smart", "Smart", 'Removes fillers, applies "scratch that" self-corrections, formats lists & paragraphs, and fixes medical terms (recommended).'],
  ["verbatim", "Verbatim", "Keeps every spoken word while fixing medical spellings, punctuation, and capitalization."],
  ["raw", "Raw", "Direct speech-to-text output with no AI cleanup pass."],
];

// The offline password's strength rules, in the order the page checks them.
const SYMBOLS = /[!@#$%^&*(),.?":{}|<>]/;
export function passwordProblem(password: string, confirm: string): string | null {
  if (password.length < 8) return "Password must be at least 8 characters";
  if (!/[0-9]/.test(password)) return "Password must contain at least one number";
  if (!SYMBOLS.test(password)) return "Password must contain at least one symbol";
  if (password !== confirm) return "Passwords do not match";
  return null;
}

export type Tab = "recording" | "privacy" | "appearance" | "account" | "advanced" | "debug";
export function settingsTabs(debug: boolean): [Tab, string][] {
  const tabs: [Tab, string][] = [
    ["recording", "Recording & notes"],
    ["privacy", "Privacy & storage"],
    ["appearance", "Appearance"],
    ["account", "Account"],
    ["advanced", "Advanced"],
  ];
  if (debug) tabs.push(["debug", "Debug"]);
  return tabs;
}

// The tab a key moves to (null: the key does not move).
export function tabForKey(tabs: Tab[], current: Tab, key: string): Tab | null {
  const i = Math.max(0, tabs.indexOf(current));
  switch (key) {
    case "ArrowRight":
      return tabs[(i + 1) % tabs.length];
    case "ArrowLeft":
      return tabs[(i - 1 + tabs.length) % tabs.length];
    case "Home":
      return tabs[0];
    case "End":
      return tabs[tabs.length - 1];
    default:
      return null;
  }
}

export const BUSY_TABS: Tab[] = ["recording", "privacy", "advanced"];
