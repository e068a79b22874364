// The merged note list of one user as a React value (Home and My notes share one feed).
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { invoke, listen } from "../lib/bridge";
import { useStore } from "../lib/store";
import { identity } from "../cloud/identity";
import { cloudNotes } from "../notes/page_pipeline";
import { createNoteListFeed, type FeedState } from "../notes/note_list_feed";
import { offlineLock } from "../stores/offline_lock";
import { workspaceRecording } from "./workspace_recording";

export function useNoteFeed(uid: string, privacy: boolean) {
  const feed = useMemo(
    () =>
      createNoteListFeed(
        {
          cloud: cloudNotes,
          invoke: (command, args) => invoke(command, args ?? {}),
          currentUid: () => identity().currentUser?.uid ?? null,
          onSavedNote(listener) {
            let last = workspaceRecording.store.get().revision;
            return workspaceRecording.store.subscribe(() => {
              const now = workspaceRecording.store.get().revision;
              if (now !== last) {
                last = now;
                listener();
              }
            });
          },
          onRecoverySaved(listener) {
            let live = true;
            let off: (() => void) | null = null;
            listen<{ context?: { userId?: string } }>("recording-recovery-saved", (m) => listener(m.payload?.context?.userId ?? null))
              .then((u) => (live ? (off = u) : u()))
              .catch(() => undefined);
            return () => {
              live = false;
              off?.();
            };
          },
          onFocus(listener) {
            window.addEventListener("focus", listener);
            return () => window.removeEventListener("focus", listener);
          },
          onOnline(listener) {
            window.addEventListener("online", listener);
            return () => window.removeEventListener("online", listener);
          },
        },
        uid,
        privacy,
      ),
    [uid, privacy],
  );
  useEffect(() => feed.start(), [feed]);
  // A lock, unlock, set-up or reset of the offline password shows in the list at once.
  useEffect(() => {
    let last = offlineLock.get().revision;
    return offlineLock.subscribe(() => {
      const now = offlineLock.get().revision;
      if (now !== last) {
        last = now;
        feed.refresh();
      }
    });
  }, [feed]);
  // The snapshot is rebuilt on every change of either part; cache it per change for React.
  const cached = useMemo(() => {
    let value: FeedState = feed.snapshot();
    let stale = false;
    return {
      subscribe: (l: () => void) =>
        feed.subscribe(() => {
          stale = true;
          l();
        }),
      get: () => {
        if (stale) {
          value = feed.snapshot();
          stale = false;
        }
        return value;
      },
    };
  }, [feed]);
  const state = useSyncExternalStore(cached.subscribe, cached.get);
  useStore(workspaceRecording.store, (s) => s.revision);
  return { ...state, feed };
}
