// The cloud note document: the note record encrypted whole, beside the plain fields the service
// can query (users/{uid}/conversations/{note id}).
import { decryptPassphrase, encryptPassphrase } from "./passphrase";

export type NoteRecord = Record<string, unknown> & { id?: string };

export interface CloudNoteDocument {
  encrypted: string;
  id: unknown;
  updated: unknown;
  created: unknown;
  archived: unknown;
  folderId: unknown;
  draft: unknown;
  itemType: unknown;
  group: unknown;
  type: "data";
}

function sharedGroup(group: unknown): string | null {
  return typeof group === "string" && group !== "" && group !== "me" && group !== "public" ? group : null;
}

export async function encodeNoteDocument(record: NoteRecord, uid: string, now = new Date()): Promise<CloudNoteDocument> {
  const group = record.group ?? "me";
  const passphrase = sharedGroup(group) ?? uid;
  return {
    encrypted: await encryptPassphrase(JSON.stringify(record), passphrase),
    id: record.id,
    updated: record.updated ?? now.toISOString(),
    created: record.created ?? now.toISOString(),
    archived: record.archived ?? false,
    folderId: record.folderId ?? null,
    draft: record.draft ?? false,
    itemType: record.itemType ?? null,
    group,
    type: "data",
  };
}

async function decryptJson(text: string, passphrase: string): Promise<NoteRecord> {
  const plain = await decryptPassphrase(text, passphrase);
  const value = JSON.parse(plain) as unknown;
  if (!value || typeof value !== "object" || Array.isArray(value)) throw new Error("The note is not a JSON object");
  return value as NoteRecord;
}

// The note record of a stored document; throws when it cannot be decrypted.
export async function decodeNoteDocument(doc: Record<string, unknown>, uid: string): Promise<NoteRecord> {
  if (typeof doc.encrypted !== "string") {
    if ("encrypted" in doc && doc.encrypted !== undefined) throw new Error("The note is not encrypted text");
    return doc as NoteRecord;
  }
  const group = sharedGroup(doc.group);
  if (group) {
    try {
      return await decryptJson(doc.encrypted, group);
    } catch {
      // Falls back to the owner's id.
    }
  }
  return decryptJson(doc.encrypted, uid);
}

interface Message {
  role?: unknown;
  content?: unknown;
}

// The generated note of a note record: its last assistant message's text, or "" when none.
export function generatedContent(record: NoteRecord): string {
  const messages = (Array.isArray(record.messages) ? record.messages : []) as Message[];
  const last = [...messages].reverse().find((m) => m?.role === "assistant" && typeof m.content === "string");
  return typeof last?.content === "string" ? last.content : "";
}

// The transcript a note record keeps (its chunks, one a line).
export function storedTranscript(record: NoteRecord): string {
  const chunks = (record.medicalContext as { transcript?: { chunks?: unknown } } | undefined)?.transcript?.chunks;
  return (Array.isArray(chunks) ? chunks : [])
    .map((c) => (typeof (c as { text?: unknown })?.text === "string" ? (c as { text: string }).text : ""))
    .filter((t) => t.trim() !== "")
    .join("\n");
}
