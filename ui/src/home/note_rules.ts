// The rules of the note list that Home and My notes share: source filter, search, order, day
// labels, the latest note for Smart Push, and the preview line of a row.
import type { NoteListItem } from "../notes/note_list_feed";
import {
  STORED_NOTE_ACCOUNT_CHANGED,
  STORED_NOTE_BUSY,
  STORED_NOTE_MISSING,
  STORED_NOTE_NO_TEMPLATE,
  STORED_NOTE_NO_TRANSCRIPT,
  STORED_NOTE_OFFLINE,
} from "../notes/pipeline";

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

// What a cloud note's state says beside it in the list and in its view: a note whose generation
// this page is running, or one that holds only its transcript. A generated note or a note of this
// device says nothing more.
export type NoteState = "generating" | "not-generated";
export const NOTE_STATE_TEXT: Record<NoteState, string> = {
  generating: "Generating note…",
  "not-generated": "Note not generated",
};

export function noteState(item: NoteListItem, generating: readonly string[]): NoteState | null {
  if (item.source !== "cloud" || item.locked || item.failed) return null;
  if (generating.includes(item.id)) return "generating";
  return item.notGenerated ? "not-generated" : null;
}

// Failures of "Generate note" that speak for themselves, and the text of any other.
const PLAIN_FAILURES = [
  STORED_NOTE_BUSY,
  STORED_NOTE_MISSING,
  STORED_NOTE_NO_TRANSCRIPT,
  STORED_NOTE_NO_TEMPLATE,
  STORED_NOTE_OFFLINE,
  STORED_NOTE_ACCOUNT_CHANGED,
];
export function generateFailureText(error: string | undefined): string {
  if (error && PLAIN_FAILURES.includes(error)) return error;
  return `The note could not be generated${error ? ` (${error})` : ""}. Your transcript is kept in this note: try again.`;
}
export const SAVED_ON_THIS_DEVICE =
  "Your note was generated but couldn’t be added to this synced note, so it is saved on this device. Find it in My notes.";
