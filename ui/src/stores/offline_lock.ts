// Tells the note lists at once when the offline password locked or unlocked the local notes (or
// was set up or reset), so they never wait for the next window focus to follow.
import { createStore } from "../lib/store";

export const offlineLock = createStore<{ revision: number }>({ revision: 0 });

export function offlineLockChanged(): void {
  offlineLock.set({ revision: offlineLock.get().revision + 1 });
}
