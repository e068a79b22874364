// The page-test build's stand-in for default_database.ts: the pages keep their cloud documents in
// memory (page tests of the whole program have no cloud database), and the test reaches that
// database as `window.__QH_MEMORY_CLOUD_DB__` to seed and read it.
import { MemoryDatabase } from "../cloud/database/memory";
import type { CloudDatabase } from "../cloud/database/types";

declare global {
  interface Window {
    __QH_MEMORY_CLOUD_DB__?: CloudDatabase;
  }
}

export function createDefaultDatabase(): CloudDatabase {
  const database = new MemoryDatabase();
  window.__QH_MEMORY_CLOUD_DB__ = database;
  return database;
}
