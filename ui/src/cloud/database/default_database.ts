// The database a page uses unless another is installed: the cloud database's web client, or, when
// the program runs against its local stand-ins, the stand-ins' own cloud database (reached through
// the core like the web API). Only the program says so, in the read-only stand-in settings it
// places before the pages' own scripts in that mode. (The page-test build of the pages puts an
// in-memory database in this module's place.)
import { invoke } from "../../lib/bridge";
import { webApiUrl } from "../config";
import { cloudFirestore, currentIdentityUser } from "../identity";
import { FirestoreDatabase } from "./firestore";
import { MemoryDatabase } from "./memory";
import { StandInDatabase, standInCall } from "./stand_in";
import type { CloudDatabase } from "./types";

declare global {
  interface Window {
    __QUILLHARBOR_STAND_INS__?: { readonly cloudDatabase?: "memory" | "stand-in" };
  }
}

export function createDefaultDatabase(): CloudDatabase {
  const standIns = typeof window !== "undefined" ? window.__QUILLHARBOR_STAND_INS__ : undefined;
  if (standIns?.cloudDatabase === "stand-in") {
    return new StandInDatabase(
      standInCall({ url: (operation) => webApiUrl(`/api/stand-in/database/${operation}`), currentUser: currentIdentityUser, invoke }),
    );
  }
  if (standIns?.cloudDatabase === "memory") return new MemoryDatabase();
  return new FirestoreDatabase(cloudFirestore());
}
