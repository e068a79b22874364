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

export const EDIT_UNAVAILABLE = "This note is not available for editing.";
export const EDIT_OFFLINE = "Cloud notes are unavailable in offline mode.";
export const EDIT_ACCOUNT_CHANGED = "Your account changed. Please reopen this note.";

export interface EditTarget {
  id: string;
  source: "cloud" | "local";
  locked: boolean;
  failed: boolean;
  // The version the editor started from: the save is refused when the stored note moved on since.
  updated?: unknown;
}

export interface EditDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  currentUid: () => string | null;
  getDoc: (path: string) => Promise<{ data: Record<string, unknown> } | null>;
  setDoc: (path: string, data: Record<string, unknown>) => Promise<void>;
  path: (uid: string, id: string) => string;
}

// Saves an edited note: a local note through the core, a cloud note by reading the stored
// document again and writing it back whole when it is still the version the editor started from.
export async function saveNoteEdit(deps: EditDeps, item: EditTarget, title: string, content: string, uid: string): Promise<void> {
  if (deps.currentUid() !== uid || item.locked || item.failed) throw new Error(EDIT_UNAVAILABLE);
  if (item.source === "local") {
    await deps.invoke("update_local_scribe", { id: Number(item.id), title, content, expectedUserId: uid });
    return;
  }
  const settings = await deps.invoke<Record<string, unknown>>("get_settings");
  if (settings?.privacy_mode_enabled === true) throw new Error(EDIT_OFFLINE);
  const path = deps.path(uid, item.id);
  const stored = await deps.getDoc(path);
  if (deps.currentUid() !== uid) throw new Error(EDIT_ACCOUNT_CHANGED);
  const doc = await editedNoteDocument(stored?.data ?? null, uid, item.updated, title, content);
  if (deps.currentUid() !== uid) throw new Error(EDIT_ACCOUNT_CHANGED);
  await deps.setDoc(path, { ...doc });
}
