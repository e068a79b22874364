// The one list of notes that Home and My notes show: the cloud notes (unless privacy mode keeps the
// cloud away), then the notes stored on this device, each as a list item.
import { createStore, type Store } from "../lib/store";
import type { CloudNoteStore } from "./cloud_note_store";
import type { NoteListEntry } from "./decode_cache";
import { generatedContent } from "./cloud_note_document";

export interface NoteListItem {
  id: string;
  source: "cloud" | "local";
  title: string;
  content: string;
  transcript: string;
  created: number;
  updated?: unknown;
  locked: boolean;
  failed: boolean;
  // A local note that no password opens: this device no longer holds the key of its local notes.
  keyMissing?: boolean;
  pending?: boolean;
  folderId?: unknown;
  templateName?: string | null;
  // A cloud note that holds its transcript and no generated note: its generation was cut short
  // (the page reloaded or the program ended meanwhile) or it was saved without one.
  notGenerated?: boolean;
}

export interface LocalScribe {
  id: number;
  created: number;
  title: string;
  content: string;
  template_name?: string | null;
  decrypt_status: "decrypted" | "locked" | "failed" | "key_missing";
}

export const LOCAL_LOAD_FAILED = "Couldn’t load local notes.";
export const DEVICE_KEY_MISSING =
  "This device no longer has the key of its local notes, so they can’t be read here. Your offline password can’t open them.";

const parseTime = (v: unknown): number | null => {
  if (typeof v !== "string" && typeof v !== "number") return null;
  const t = typeof v === "number" ? v : Date.parse(v);
  return Number.isFinite(t) ? t : null;
};

interface Chunk {
  text?: unknown;
}

export function cloudItem(entry: NoteListEntry): NoteListItem {
  const chunks = ((entry.medicalContext as { transcript?: { chunks?: Chunk[] } } | undefined)?.transcript?.chunks ?? []) as Chunk[];
  const transcript = (Array.isArray(chunks) ? chunks : [])
    .map((c) => (typeof c?.text === "string" ? c.text : ""))
    .join("\n\n");
  const note = generatedContent(entry);
  const name = typeof entry.name === "string" && entry.name !== "" ? entry.name : "Untitled note";
  const prompt = entry.prompt as { name?: unknown } | undefined;
  return {
    id: entry.id,
    source: "cloud",
    title: name,
    content: note.trim() !== "" ? note : transcript,
    transcript,
    created: parseTime(entry.created) ?? parseTime(entry.updated) ?? 0,
    updated: entry.updated,
    locked: false,
    failed: entry.__decryptError,
    pending: entry.__pending,
    folderId: entry.folderId ?? null,
    templateName: typeof prompt?.name === "string" && prompt.name.trim() ? prompt.name : null,
    notGenerated: !entry.__decryptError && note.trim() === "" && transcript.trim() !== "",
  };
}

export function localItem(scribe: LocalScribe): NoteListItem {
  const readable = scribe.decrypt_status === "decrypted";
  const keyMissing = scribe.decrypt_status === "key_missing";
  return {
    id: String(scribe.id),
    source: "local",
    title: readable ? scribe.title : "Locked note",
    content: readable ? scribe.content : "",
    transcript: "",
    created: scribe.created * 1000,
    locked: scribe.decrypt_status === "locked",
    failed: scribe.decrypt_status === "failed" || keyMissing,
    keyMissing,
    templateName: scribe.template_name ?? null,
  };
}

// Cloud notes that are not archived, then the local ones.
export function mergeNotes(cloud: NoteListEntry[], local: LocalScribe[]): NoteListItem[] {
  return [...cloud.filter((e) => e.archived !== true).map(cloudItem), ...local.map(localItem)];
}

export interface FeedState {
  notes: NoteListItem[];
  loading: boolean;
  locked: boolean;
  error: string | null;
  hasMore: boolean;
}

export interface FeedDeps {
  cloud: CloudNoteStore;
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  currentUid: () => string | null;
  // Subscriptions: the main window's saved-note revision, "recording-recovery-saved", window focus,
  // and the browser's "online" event. Each answers its remover.
  onSavedNote: (listener: () => void) => () => void;
  onRecoverySaved: (listener: (userId: string | null) => void) => () => void;
  onFocus: (listener: () => void) => () => void;
  onOnline: (listener: () => void) => () => void;
}

// One feed for one user and privacy flag; `start` answers the function that ends it.
export function createNoteListFeed(deps: FeedDeps, uid: string, privacy: boolean) {
  const state: Store<{ local: LocalScribe[]; localLoading: boolean; locked: boolean; localError: string | null }> = createStore({
    local: [] as LocalScribe[],
    localLoading: true,
    locked: false,
    localError: null as string | null,
  });
  let latest = 0;
  let live = false;

  async function loadLocal() {
    const mine = ++latest;
    const mayApply = () => live && mine === latest && deps.currentUid() === uid;
    state.set({ localLoading: true });
    try {
      const status = await deps.invoke<{ is_set?: boolean; is_unlocked?: boolean }>("get_offline_password_status");
      if (status?.is_set && !status.is_unlocked) {
        if (mayApply()) state.set({ local: [], locked: true, localError: null, localLoading: false });
        return;
      }
      const local = await deps.invoke<LocalScribe[]>("get_local_scribes", { expectedUserId: uid });
      if (mayApply()) state.set({ local: Array.isArray(local) ? local : [], locked: false, localError: null, localLoading: false });
    } catch {
      if (mayApply()) state.set({ localError: LOCAL_LOAD_FAILED, localLoading: false });
    }
  }

  const ensureCloud = () => {
    if (!privacy && deps.currentUid() === uid && !deps.cloud.store.get().error) deps.cloud.ensureSubscribed(uid);
  };

  function start(): () => void {
    live = true;
    if (privacy) deps.cloud.clear();
    else deps.cloud.subscribe(uid);
    void loadLocal();
    const off = [
      deps.onSavedNote(() => void loadLocal()),
      deps.onRecoverySaved((owner) => {
        if (owner === uid && deps.currentUid() === uid) void loadLocal();
      }),
      deps.onFocus(() => {
        void loadLocal();
        ensureCloud();
      }),
      deps.onOnline(() => {
        if (!privacy) deps.cloud.subscribe(uid);
      }),
    ];
    return () => {
      live = false;
      off.forEach((f) => f());
      deps.cloud.clear();
    };
  }

  function snapshot(): FeedState {
    const local = state.get();
    const cloud = deps.cloud.store.get();
    return {
      notes: mergeNotes(privacy ? [] : cloud.scribes, local.local),
      loading: local.localLoading || (!privacy && cloud.isLoading),
      locked: local.locked,
      error: local.localError ?? (privacy ? null : cloud.error),
      hasMore: !privacy && cloud.hasMore,
    };
  }

  return {
    start,
    snapshot,
    subscribe(listener: () => void) {
      const a = state.subscribe(listener);
      const b = deps.cloud.store.subscribe(listener);
      return () => {
        a();
        b();
      };
    },
    loadMore: () => !privacy && deps.cloud.loadMore(),
    refresh: () => {
      ensureCloud();
      void loadLocal();
    },
    retryCloud: () => !privacy && deps.cloud.subscribe(uid),
    reloadLocal: loadLocal,
  };
}

export type NoteListFeed = ReturnType<typeof createNoteListFeed>;
