// Page-wide workspace values the frame and the note areas share: the open note, the note editor's
// unsaved edits, the search text of My notes and the requests to focus its search field.
import { createStore } from "../lib/store";

export interface WorkspaceState {
  // The id of the note shown instead of the section's content, or null.
  openNote: string | null;
  unsavedEdits: boolean;
  searchText: string;
  // Grows with every request (Ctrl+K, "Search notes") to focus the search field of My notes.
  searchFocus: number;
}

export const workspaceState = createStore<WorkspaceState>({
  openNote: null,
  unsavedEdits: false,
  searchText: "",
  searchFocus: 0,
});

// Every route change of the frame closes the open note (its edits were already confirmed away).
export function closeOpenNote(): void {
  workspaceState.set({ openNote: null, unsavedEdits: false });
}
