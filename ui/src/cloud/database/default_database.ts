// The database a page uses unless another is installed: the cloud database's web client. (The
// page-test build of the pages puts an in-memory database in this module's place.)
import { cloudFirestore } from "../identity";
import { FirestoreDatabase } from "./firestore";
import type { CloudDatabase } from "./types";

export function createDefaultDatabase(): CloudDatabase {
  return new FirestoreDatabase(cloudFirestore());
}
