// Where the pages keep their data in the cloud database.
import type { QuerySpec } from "./types";

export const NOTE_PAGE_SIZE = 60;
export const PROMPT_LIMIT = 500;

export const layout = {
  // The user's document; its `settings` map holds medicalDictionary, dictationMacros, dictationMode.
  user: (uid: string) => `users/${uid}`,
  conversations: (uid: string) => `users/${uid}/conversations`,
  conversation: (uid: string, noteId: string) => `users/${uid}/conversations/${noteId}`,
  prompts: (uid: string) => `users/${uid}/prompts`,
  defaultPrompts: "defaultPrompts",
};

// The user's notes, newest first, `pages` pages of 60.
export function notesQuery(uid: string, pages = 1): QuerySpec {
  return {
    collection: layout.conversations(uid),
    orderBy: { field: "created", direction: "desc" },
    limit: NOTE_PAGE_SIZE * Math.max(1, pages),
  };
}

export function userPromptsQuery(uid: string): QuerySpec {
  return { collection: layout.prompts(uid), limit: PROMPT_LIMIT };
}

export function defaultPromptsQuery(): QuerySpec {
  return { collection: layout.defaultPrompts, limit: PROMPT_LIMIT };
}

// Shared templates of every "prompts" collection.
export function publicTemplatesQuery(): QuerySpec {
  return {
    collection: "prompts",
    group: true,
    where: [
      { field: "group", op: "==", value: "public" },
      { field: "itemType", op: "in", value: ["template", null] },
    ],
    limit: PROMPT_LIMIT,
  };
}
