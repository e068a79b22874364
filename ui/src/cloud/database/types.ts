// The pages' view of the cloud database: documents by slash-separated path, queries on one
// collection (or every collection of one name), live listeners that report local writes as pending
// until the service confirms them, and batched writes. Two implementations: the cloud database's
// web client (firestore.ts) and an in-memory one for tests (memory.ts).

export type DocumentData = Record<string, unknown>;

export interface DocumentSnapshot<T = DocumentData> {
  id: string;
  path: string;
  data: T;
  // A local write that the service has not confirmed yet.
  pending: boolean;
}

export type FilterOp = "==" | "in";
export interface Filter {
  field: string;
  op: FilterOp;
  value: unknown;
}

export interface QuerySpec {
  // A collection path ("users/u1/conversations"), or every collection of this name when `group`.
  collection: string;
  group?: boolean;
  where?: Filter[];
  orderBy?: { field: string; direction: "asc" | "desc" };
  limit?: number;
}

export interface QueryResult<T = DocumentData> {
  docs: DocumentSnapshot<T>[];
  pending: boolean;
}

export type Unsubscribe = () => void;

export interface WriteBatch {
  set(path: string, data: DocumentData, options?: { merge?: boolean }): WriteBatch;
  // Field-path updates ("settings.dictationMode") of an existing document.
  update(path: string, fields: Record<string, unknown>): WriteBatch;
  delete(path: string): WriteBatch;
  commit(): Promise<void>;
}

export interface CloudDatabase {
  getDoc<T = DocumentData>(path: string): Promise<DocumentSnapshot<T> | null>;
  setDoc(path: string, data: DocumentData, options?: { merge?: boolean }): Promise<void>;
  updateDoc(path: string, fields: Record<string, unknown>): Promise<void>;
  deleteDoc(path: string): Promise<void>;
  watchDoc<T = DocumentData>(
    path: string,
    onNext: (doc: DocumentSnapshot<T> | null) => void,
    onError: (error: unknown) => void,
  ): Unsubscribe;
  watchQuery<T = DocumentData>(
    spec: QuerySpec,
    onNext: (result: QueryResult<T>) => void,
    onError: (error: unknown) => void,
  ): Unsubscribe;
  batch(): WriteBatch;
}
