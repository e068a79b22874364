// The database a page uses unless another is installed: the cloud database's web client, or, when
// the program runs against its local stand-ins (which have no cloud database), one kept in the
// page's memory. Only the program says so, in the read-only stand-in settings it places before the
// pages' own scripts in that mode. (The page-test build of the pages puts an in-memory database in
// this module's place.)
import { cloudFirestore } from "../identity";
import { FirestoreDatabase } from "./firestore";
import { MemoryDatabase } from "./memory";
import type { CloudDatabase } from "./types";

declare global {
  interface Window {
    __QUILLHARBOR_STAND_INS__?: { readonly cloudDatabase?: "memory" };
  }
}

export function createDefaultDatabase(): CloudDatabase {
  if (typeof window !== "undefined" && window.__QUILLHARBOR_STAND_INS__?.cloudDatabase === "memory") {
    return new MemoryDatabase();
  }
  return new FirestoreDatabase(cloudFirestore());
}
