// Saving an edited cloud note: the stored document is read and decoded again, refused when it
// changed elsewhere, and written back whole with the new title and note text.
import { decodeNoteDocument, encodeNoteDocument, type CloudNoteDocument, type NoteRecord } from "./cloud_note_document";

export const EDIT_CHANGED_ELSEWHERE = "This note changed on another device. Reopen it before editing.";
export const EDIT_MISSING = "This note no longer exists.";

// Plain fields the web application may keep only on the document (never inside the record).
const PLAIN_FIELDS = ["group", "folderId", "archived", "draft", "itemType", "created"] as const;

interface Message {
  role?: unknown;
  content?: unknown;
  [key: string]: unknown;
}

export async function editedNoteDocument(
  stored: Record<string, unknown> | null,
  uid: string,
  itemUpdated: unknown,
  title: string,
  content: string,
  now = new Date(),
): Promise<CloudNoteDocument> {
  if (!stored) throw new Error(EDIT_MISSING);
  const record: NoteRecord = await decodeNoteDocument(stored, uid);
  if ((record.updated ?? stored.updated) !== itemUpdated) throw new Error(EDIT_CHANGED_ELSEWHERE);
  // A field the record lacks comes from the stored document, so a shared note keeps its group (and
  // its key) and an archived note keeps its folder and archive flag.
  const merged: NoteRecord = { ...record };
  for (const field of PLAIN_FIELDS) {
    if (merged[field] === undefined && stored[field] !== undefined && stored[field] !== null) merged[field] = stored[field];
  }
  const messages = Array.isArray(record.messages) ? [...(record.messages as Message[])] : [];
  const last = messages.map((m) => m?.role).lastIndexOf("assistant");
  if (last >= 0) {
    messages[last] = { ...messages[last], content };
  } else {
    messages.push({ role: "assistant", content, completed: true, streaming: false, created: now.toISOString() });
  }
  return encodeNoteDocument({ ...merged, name: title, messages, updated: now.toISOString() }, uid, now);
}
