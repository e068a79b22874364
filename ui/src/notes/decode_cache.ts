// Decoded list entries of cloud note documents, cached by a cheap signature of the document so an
// unchanged document is not decrypted again on every live update. At most 1500 entries; the
// oldest insertion goes first.
import { decodeNoteDocument, type NoteRecord } from "./cloud_note_document";

export const DECODE_CACHE_LIMIT = 1500;

export interface NoteListEntry extends NoteRecord {
  id: string;
  created: unknown;
  updated: unknown;
  archived: unknown;
  __pending: boolean;
  __decryptError: boolean;
  __wasEncrypted: boolean;
}

export interface StoredDoc {
  id: string;
  data: Record<string, unknown>;
  pending: boolean;
}

const text = (v: unknown) => (v === undefined || v === null ? "" : String(v));

export function documentSignature(doc: StoredDoc): string {
  const d = doc.data;
  const enc = typeof d.encrypted === "string" ? d.encrypted : "";
  return [
    text(d.updated),
    text(d.created),
    d.archived === true ? "true" : "false",
    text(d.group),
    doc.pending ? "true" : "false",
    String(enc.length),
    enc.slice(0, 32),
    enc.slice(-32),
  ].join("|");
}

export class DecodeCache {
  private entries = new Map<string, { signature: string; entry: NoteListEntry }>();
  decryptions = 0;

  get size(): number {
    return this.entries.size;
  }

  clear(): void {
    this.entries.clear();
  }

  async decode(doc: StoredDoc, uid: string): Promise<NoteListEntry> {
    const key = `${uid}:${doc.id}`;
    const signature = documentSignature(doc);
    const hit = this.entries.get(key);
    if (hit && hit.signature === signature) return hit.entry;
    const entry = await this.decodeFresh(doc, uid);
    this.entries.delete(key);
    this.entries.set(key, { signature, entry });
    if (this.entries.size > DECODE_CACHE_LIMIT) this.entries.delete(this.entries.keys().next().value!);
    return entry;
  }

  private async decodeFresh(doc: StoredDoc, uid: string): Promise<NoteListEntry> {
    const d = doc.data;
    const wasEncrypted = "encrypted" in d && d.encrypted !== undefined;
    try {
      this.decryptions++;
      const record = await decodeNoteDocument(d, uid);
      return {
        ...record,
        id: String(record.id ?? d.id ?? doc.id),
        created: record.created ?? d.created ?? null,
        updated: record.updated ?? d.updated ?? null,
        archived: record.archived ?? d.archived ?? false,
        __pending: doc.pending,
        __decryptError: false,
        __wasEncrypted: wasEncrypted,
      };
    } catch {
      return {
        id: String(d.id ?? doc.id),
        created: d.created ?? null,
        updated: d.updated ?? null,
        folderId: d.folderId ?? null,
        archived: d.archived ?? false,
        group: d.group ?? "me",
        name: "",
        messages: [],
        __pending: doc.pending,
        __decryptError: true,
        __wasEncrypted: wasEncrypted,
      };
    }
  }
}
