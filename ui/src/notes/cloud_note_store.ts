// The signed-in user's cloud notes: one live, paged query on the note documents, decoded through
// the signature cache, with automatic reconnection after 2, 5 and 10 seconds. One owner at a time;
// callbacks of an earlier subscription (another owner or generation) change nothing.
import { createStore } from "../lib/store";
import type { CloudDatabase, Unsubscribe } from "../cloud/database/types";
import { NOTE_PAGE_SIZE, notesQuery } from "../cloud/database/layout";
import { DecodeCache, type NoteListEntry } from "./decode_cache";

export const RECONNECT_DELAYS = [2000, 5000, 10000];

export interface CloudNoteState {
  scribes: NoteListEntry[];
  isLoading: boolean;
  error: string | null;
  hasMore: boolean;
  pageSize: number;
}

const initial = (): CloudNoteState => ({ scribes: [], isLoading: false, error: null, hasMore: false, pageSize: NOTE_PAGE_SIZE });

function messageOf(error: unknown, fallback: string): string {
  const message = error && typeof error === "object" ? (error as { message?: unknown }).message : undefined;
  return typeof message === "string" && message ? message : fallback;
}

export function createCloudNoteStore(db: () => CloudDatabase) {
  const store = createStore<CloudNoteState>(initial());
  const cache = new DecodeCache();
  let unsubscribeQuery: Unsubscribe | null = null;
  let reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  let reconnectAttempts = 0;
  let ownerId: string | null = null;
  let generation = 0;
  let deliveries = 0;

  const closeQuery = () => {
    try {
      unsubscribeQuery?.();
    } catch {
      // Ignored.
    }
    unsubscribeQuery = null;
  };
  const cancelReconnect = () => {
    if (reconnectTimer !== null) clearTimeout(reconnectTimer);
    reconnectTimer = null;
  };

  function subscribe(uid: string, pageSize?: number): void {
    closeQuery();
    cancelReconnect();
    const s = store.get();
    const sameOwner = ownerId === uid;
    const size = pageSize ?? (sameOwner ? s.pageSize : NOTE_PAGE_SIZE);
    store.set({
      scribes: sameOwner ? s.scribes : [],
      hasMore: sameOwner ? s.hasMore : false,
      pageSize: size,
      isLoading: !sameOwner || s.scribes.length === 0,
      error: null,
    });
    const mine = ++generation;
    ownerId = uid;
    const current = () => ownerId === uid && generation === mine;
    try {
      unsubscribeQuery = db().watchQuery(
        { ...notesQuery(uid), limit: size },
        (result) => {
          if (!current()) return;
          const delivery = ++deliveries;
          void Promise.all(result.docs.map((d) => cache.decode({ id: d.id, data: d.data, pending: d.pending }, uid))).then(
            (scribes) => {
              // Decoding is asynchronous: only the latest snapshot may land.
              if (!current() || delivery !== deliveries) return;
              reconnectAttempts = 0;
              store.set({ scribes, isLoading: false, error: null, hasMore: result.docs.length >= size });
            },
          );
        },
        (error) => {
          if (!current()) return;
          unsubscribeQuery = null;
          if (reconnectAttempts < RECONNECT_DELAYS.length) {
            const delay = RECONNECT_DELAYS[reconnectAttempts];
            reconnectTimer = setTimeout(() => {
              reconnectTimer = null;
              if (current()) subscribe(uid, store.get().pageSize);
            }, delay);
          }
          reconnectAttempts++;
          store.set({ error: messageOf(error, "Failed to load scribes"), isLoading: false });
        },
      );
    } catch (error) {
      store.set({ error: messageOf(error, "Failed to subscribe to scribes"), isLoading: false });
    }
  }

  function unsubscribe(): void {
    closeQuery();
    cancelReconnect();
    reconnectAttempts = 0;
    ownerId = null;
    generation++;
  }

  return {
    store,
    cache,
    subscribe,
    ensureSubscribed(uid: string): void {
      if (ownerId === uid && unsubscribeQuery) return;
      subscribe(uid);
    },
    loadMore(): void {
      const s = store.get();
      if (ownerId && s.hasMore) subscribe(ownerId, s.pageSize + NOTE_PAGE_SIZE);
    },
    upsertOptimistic(uid: string, entry: NoteListEntry): void {
      if (ownerId !== null && ownerId !== uid) return;
      store.set({ scribes: [entry, ...store.get().scribes.filter((n) => n.id !== entry.id)] });
    },
    unsubscribe,
    clear(): void {
      unsubscribe();
      cache.clear();
      store.set(initial());
    },
    hasLiveQuery: (uid: string) => ownerId === uid && unsubscribeQuery !== null,
    owner: () => ownerId,
  };
}

export type CloudNoteStore = ReturnType<typeof createCloudNoteStore>;
