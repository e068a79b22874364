// Page-wide workspace values other areas set: the note editor's unsaved edits.
import { createStore } from "../lib/store";

export const workspaceState = createStore<{ unsavedEdits: boolean }>({ unsavedEdits: false });
