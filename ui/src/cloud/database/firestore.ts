// The cloud database adapter over the cloud database's web client.
import {
  collection,
  collectionGroup,
  deleteDoc,
  doc,
  getDoc,
  limit,
  onSnapshot,
  orderBy,
  query,
  setDoc,
  updateDoc,
  where,
  writeBatch,
  type DocumentSnapshot as SdkSnapshot,
  type Firestore,
  type QueryConstraint,
} from "firebase/firestore";
import type { CloudDatabase, DocumentData, DocumentSnapshot, QuerySpec, WriteBatch } from "./types";

function snapshot<T>(snap: SdkSnapshot): DocumentSnapshot<T> | null {
  if (!snap.exists()) return null;
  return { id: snap.id, path: snap.ref.path, data: snap.data() as T, pending: snap.metadata.hasPendingWrites };
}

export class FirestoreDatabase implements CloudDatabase {
  constructor(private readonly db: Firestore) {}

  private query(spec: QuerySpec) {
    const constraints: QueryConstraint[] = [];
    for (const f of spec.where ?? []) constraints.push(where(f.field, f.op, f.value));
    if (spec.orderBy) constraints.push(orderBy(spec.orderBy.field, spec.orderBy.direction));
    if (spec.limit !== undefined) constraints.push(limit(spec.limit));
    const source = spec.group ? collectionGroup(this.db, spec.collection) : collection(this.db, spec.collection);
    return query(source, ...constraints);
  }

  async getDoc<T = DocumentData>(path: string): Promise<DocumentSnapshot<T> | null> {
    return snapshot<T>(await getDoc(doc(this.db, path)));
  }

  setDoc(path: string, data: DocumentData, options: { merge?: boolean } = {}): Promise<void> {
    return setDoc(doc(this.db, path), data, { merge: options.merge ?? false });
  }

  updateDoc(path: string, fields: Record<string, unknown>): Promise<void> {
    return updateDoc(doc(this.db, path), fields);
  }

  deleteDoc(path: string): Promise<void> {
    return deleteDoc(doc(this.db, path));
  }

  watchDoc<T = DocumentData>(
    path: string,
    onNext: (doc: DocumentSnapshot<T> | null) => void,
    onError: (error: unknown) => void,
  ) {
    return onSnapshot(doc(this.db, path), { includeMetadataChanges: true }, (snap) => onNext(snapshot<T>(snap)), onError);
  }

  watchQuery<T = DocumentData>(
    spec: QuerySpec,
    onNext: (result: { docs: DocumentSnapshot<T>[]; pending: boolean }) => void,
    onError: (error: unknown) => void,
  ) {
    return onSnapshot(
      this.query(spec),
      { includeMetadataChanges: true },
      (snap) =>
        onNext({
          docs: snap.docs.map((d) => snapshot<T>(d)!),
          pending: snap.metadata.hasPendingWrites,
        }),
      onError,
    );
  }

  batch(): WriteBatch {
    const b = writeBatch(this.db);
    const batch: WriteBatch = {
      set: (path, data, options = {}) => {
        b.set(doc(this.db, path), data, { merge: options.merge ?? false });
        return batch;
      },
      update: (path, fields) => {
        b.update(doc(this.db, path), fields);
        return batch;
      },
      delete: (path) => {
        b.delete(doc(this.db, path));
        return batch;
      },
      commit: () => b.commit(),
    };
    return batch;
  }
}
