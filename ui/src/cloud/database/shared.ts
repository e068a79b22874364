// The one database of a page: the default one (default_database.ts) unless another was installed.
import { createDefaultDatabase } from "./default_database";
import type { CloudDatabase } from "./types";

let shared: CloudDatabase | undefined;

// The page's database: the cloud database's client unless another was installed.
export function cloudDatabase(): CloudDatabase {
  shared ??= createDefaultDatabase();
  return shared;
}

export function useCloudDatabase(database: CloudDatabase): void {
  shared = database;
}
