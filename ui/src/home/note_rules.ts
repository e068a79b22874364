// The rules of the note list that Home and My notes share: source filter, search, order, day
// labels, the latest note for Smart Push, and the preview line of a row.
import type { NoteListItem } from "../notes/note_list_feed";

export type SourceFilter = "all" | "cloud" | "local";

export function filterNotes(items: NoteListItem[], filter: SourceFilter, search: string): NoteListItem[] {
  const wanted = search.trim().toLocaleLowerCase();
  return items
    .filter((n) => filter === "all" || n.source === filter)
    .filter((n) => !wanted || `${n.title} ${n.content} ${n.transcript}`.toLocaleLowerCase().includes(wanted))
    .sort((a, b) => b.created - a.created);
}

const dayStart = (t: number) => {
  const d = new Date(t);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
};

export function dayLabel(created: number, now = Date.now()): string {
  const day = dayStart(created);
  const today = dayStart(now);
  if (day === today) return "Today";
  const yesterday = new Date(today);
  yesterday.setDate(yesterday.getDate() - 1);
  if (day === yesterday.getTime()) return "Yesterday";
  const d = new Date(created);
  const sameYear = d.getFullYear() === new Date(now).getFullYear();
  return d.toLocaleDateString(undefined, { month: "long", day: "numeric", ...(sameYear ? {} : { year: "numeric" }) });
}

// Labels shown above the rows: one above the first row and above every row whose day differs.
export function withDayLabels(items: NoteListItem[], now = Date.now()): { item: NoteListItem; label: string | null }[] {
  let last: string | null = null;
  return items.map((item) => {
    const label = dayLabel(item.created, now);
    const shown = label === last ? null : label;
    last = label;
    return { item, label: shown };
  });
}

const usable = (n: NoteListItem | null | undefined): n is NoteListItem => !!n && !n.locked && !n.failed && n.content.trim() !== "";

// The note Smart Push offers: the newest usable note by creation time across both sources. The
// open note comes first only for the main window's own buttons (the overlay's requests ignore it).
export function latestNote(notes: NoteListItem[], open: NoteListItem | null = null): NoteListItem | null {
  if (open && !open.locked && !open.failed) return open;
  let best: NoteListItem | null = null;
  for (const n of notes) if (usable(n) && (!best || n.created > best.created)) best = n;
  return best;
}

export function previewLine(item: NoteListItem): string {
  if (item.keyMissing) return "Device key missing";
  if (item.failed) return "Unable to read note";
  if (item.locked) return "Unlock to read";
  const text = item.content.replace(/[#*_`]/g, "").replace(/\s+/g, " ").trim().slice(0, 110);
  return text || "Open note";
}
