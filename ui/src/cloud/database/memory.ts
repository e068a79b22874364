// An in-memory cloud database for tests. It keeps documents by path and answers queries and live
// listeners the way the service does: a local write reaches the listeners at once marked pending,
// and again confirmed once the "server" acknowledges it (at the next task, or when a test calls
// `confirmWrites()` after `holdWrites()`). A test can make the next operations fail.
import type {
  CloudDatabase,
  DocumentData,
  DocumentSnapshot,
  Filter,
  QueryResult,
  QuerySpec,
  Unsubscribe,
  WriteBatch,
} from "./types";
import { collectWrites, type BatchedWrite } from "./batch";

interface Stored {
  data: DocumentData;
  pending: boolean;
}

type Op = BatchedWrite;

function clone<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

function checkDocPath(path: string): string[] {
  const parts = path.split("/");
  if (parts.length % 2 !== 0 || parts.some((p) => p === "")) throw new Error(`Invalid document path: ${path}`);
  return parts;
}

function parentCollection(path: string): string {
  return path.slice(0, path.lastIndexOf("/"));
}

function collectionName(collectionPath: string): string {
  return collectionPath.slice(collectionPath.lastIndexOf("/") + 1);
}

function readField(data: DocumentData, field: string): unknown {
  let value: unknown = data;
  for (const key of field.split(".")) {
    if (value === null || typeof value !== "object") return undefined;
    value = (value as Record<string, unknown>)[key];
  }
  return value;
}

function writeField(data: DocumentData, field: string, value: unknown): void {
  const keys = field.split(".");
  let target: Record<string, unknown> = data;
  for (const key of keys.slice(0, -1)) {
    const next = target[key];
    if (next === null || typeof next !== "object" || Array.isArray(next)) target[key] = {};
    target = target[key] as Record<string, unknown>;
  }
  target[keys[keys.length - 1]] = clone(value);
}

function mergeDeep(into: DocumentData, from: DocumentData): DocumentData {
  for (const [key, value] of Object.entries(from)) {
    const current = into[key];
    if (value && typeof value === "object" && !Array.isArray(value) && current && typeof current === "object" && !Array.isArray(current)) {
      mergeDeep(current as DocumentData, value as DocumentData);
    } else {
      into[key] = clone(value);
    }
  }
  return into;
}

function matches(data: DocumentData, filter: Filter): boolean {
  const value = readField(data, filter.field);
  const normalised = value === undefined ? null : value;
  if (filter.op === "==") return JSON.stringify(normalised) === JSON.stringify(filter.value);
  return (filter.value as unknown[]).some((v) => JSON.stringify(v) === JSON.stringify(normalised));
}

function compareValues(a: unknown, b: unknown): number {
  if (a === b) return 0;
  if (a === undefined || a === null) return -1;
  if (b === undefined || b === null) return 1;
  if (typeof a === "number" && typeof b === "number") return a - b;
  return String(a) < String(b) ? -1 : 1;
}

export class MemoryDatabase implements CloudDatabase {
  private docs = new Map<string, Stored>();
  private listeners = new Set<() => void>();
  private held = false;
  private unconfirmed: string[] = [];
  private failures: unknown[] = [];

  // Later writes stay pending until `confirmWrites()`.
  holdWrites(): void {
    this.held = true;
  }

  confirmWrites(): void {
    this.held = false;
    this.confirm();
  }

  // The next operation (read, write or listener start) fails with `error`.
  failNext(error: unknown): void {
    this.failures.push(error);
  }

  // Test access to what is stored, without a listener.
  peek(path: string): DocumentData | undefined {
    return clone(this.docs.get(path)?.data);
  }

  private takeFailure(): unknown | undefined {
    return this.failures.shift();
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  private confirm(): void {
    if (this.held) return;
    let changed = false;
    for (const path of this.unconfirmed.splice(0)) {
      const stored = this.docs.get(path);
      if (stored?.pending) {
        stored.pending = false;
        changed = true;
      }
    }
    if (changed) this.notify();
  }

  private apply(ops: Op[]): void {
    // Validate everything first: a batch is all or nothing.
    for (const op of ops) {
      checkDocPath(op.path);
      if (op.kind === "update" && !this.docs.has(op.path)) throw new Error(`No document to update: ${op.path}`);
    }
    for (const op of ops) {
      if (op.kind === "delete") {
        this.docs.delete(op.path);
        continue;
      }
      const current = this.docs.get(op.path);
      let data: DocumentData;
      if (op.kind === "set") {
        data = op.merge && current ? mergeDeep(clone(current.data), op.data) : clone(op.data);
      } else {
        data = clone(current!.data);
        for (const [field, value] of Object.entries(op.fields)) writeField(data, field, value);
      }
      this.docs.set(op.path, { data, pending: true });
      this.unconfirmed.push(op.path);
    }
    this.notify();
    setTimeout(() => this.confirm(), 0);
  }

  private write(ops: Op[]): Promise<void> {
    const failure = this.takeFailure();
    if (failure !== undefined) return Promise.reject(failure);
    try {
      this.apply(ops);
    } catch (error) {
      return Promise.reject(error);
    }
    // Resolves when the service confirmed the write, like the real client.
    return new Promise((resolve) => {
      const paths = ops.map((op) => op.path);
      const check = () => {
        if (paths.every((p) => !this.docs.get(p)?.pending)) {
          this.listeners.delete(check);
          resolve();
        }
      };
      this.listeners.add(check);
      check();
    });
  }

  private snapshot<T>(path: string): DocumentSnapshot<T> | null {
    const stored = this.docs.get(path);
    if (!stored) return null;
    return { id: path.slice(path.lastIndexOf("/") + 1), path, data: clone(stored.data) as T, pending: stored.pending };
  }

  private run<T>(spec: QuerySpec): QueryResult<T> {
    let docs: DocumentSnapshot<T>[] = [];
    for (const path of this.docs.keys()) {
      const parent = parentCollection(path);
      const inCollection = spec.group ? collectionName(parent) === spec.collection : parent === spec.collection;
      if (!inCollection) continue;
      const snap = this.snapshot<T>(path)!;
      if ((spec.where ?? []).every((f) => matches(snap.data as DocumentData, f))) docs.push(snap);
    }
    if (spec.orderBy) {
      const { field, direction } = spec.orderBy;
      // Documents without the ordering field are left out, as the service does.
      docs = docs.filter((d) => readField(d.data as DocumentData, field) !== undefined);
      docs.sort((a, b) => {
        const order = compareValues(readField(a.data as DocumentData, field), readField(b.data as DocumentData, field));
        return direction === "desc" ? -order : order;
      });
    } else {
      docs.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
    }
    if (spec.limit !== undefined) docs = docs.slice(0, spec.limit);
    return { docs, pending: docs.some((d) => d.pending) };
  }

  async getDoc<T = DocumentData>(path: string): Promise<DocumentSnapshot<T> | null> {
    const failure = this.takeFailure();
    if (failure !== undefined) throw failure;
    checkDocPath(path);
    return this.snapshot<T>(path);
  }

  setDoc(path: string, data: DocumentData, options: { merge?: boolean } = {}): Promise<void> {
    return this.write([{ kind: "set", path, data, merge: options.merge ?? false }]);
  }

  updateDoc(path: string, fields: Record<string, unknown>): Promise<void> {
    return this.write([{ kind: "update", path, fields }]);
  }

  deleteDoc(path: string): Promise<void> {
    return this.write([{ kind: "delete", path }]);
  }

  watchDoc<T = DocumentData>(
    path: string,
    onNext: (doc: DocumentSnapshot<T> | null) => void,
    onError: (error: unknown) => void,
  ): Unsubscribe {
    return this.watch(() => JSON.stringify(this.snapshot<T>(path)), () => onNext(this.snapshot<T>(path)), onError);
  }

  watchQuery<T = DocumentData>(
    spec: QuerySpec,
    onNext: (result: QueryResult<T>) => void,
    onError: (error: unknown) => void,
  ): Unsubscribe {
    return this.watch(() => JSON.stringify(this.run<T>(spec)), () => onNext(this.run<T>(spec)), onError);
  }

  // Calls `deliver` at once (asynchronously, like the service) and after every change of `state`.
  private watch(state: () => string, deliver: () => void, onError: (error: unknown) => void): Unsubscribe {
    let active = true;
    let last: string | undefined;
    const failure = this.takeFailure();
    const listener = () => {
      if (!active) return;
      const now = state();
      if (now === last) return;
      last = now;
      deliver();
    };
    queueMicrotask(() => {
      if (!active) return;
      if (failure !== undefined) {
        active = false;
        onError(failure);
        return;
      }
      this.listeners.add(listener);
      listener();
    });
    return () => {
      active = false;
      this.listeners.delete(listener);
    };
  }

  batch(): WriteBatch {
    return collectWrites((writes) => this.write(writes));
  }
}
