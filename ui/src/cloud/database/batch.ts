// A batch of writes collected in order and handed to `commit` as one list (all or nothing).
import type { DocumentData, WriteBatch } from "./types";

export type BatchedWrite =
  | { kind: "set"; path: string; data: DocumentData; merge: boolean }
  | { kind: "update"; path: string; fields: Record<string, unknown> }
  | { kind: "delete"; path: string };

export function collectWrites(commit: (writes: BatchedWrite[]) => Promise<void>): WriteBatch {
  const writes: BatchedWrite[] = [];
  const batch: WriteBatch = {
    set: (path, data, options = {}) => {
      writes.push({ kind: "set", path, data, merge: options.merge ?? false });
      return batch;
    },
    update: (path, fields) => {
      writes.push({ kind: "update", path, fields });
      return batch;
    },
    delete: (path) => {
      writes.push({ kind: "delete", path });
      return batch;
    },
    commit: () => commit(writes),
  };
  return batch;
}
