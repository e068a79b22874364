// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryDatabase } from "../cloud/database/memory";
import { layout } from "../cloud/database/layout";
import type { CloudDatabase, QuerySpec } from "../cloud/database/types";
import { encodeNoteDocument } from "./cloud_note_document";
import { createCloudNoteStore } from "./cloud_note_store";
import { cloudItem, createNoteListFeed, localItem, mergeNotes, type LocalScribe } from "./note_list_feed";
import { patience } from "../test/patience";

const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};

async function seed(db: MemoryDatabase, count: number, uid = "u1") {
  const batch = db.batch();
  for (let i = 0; i < count; i++) {
    const at = new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString();
    batch.set(layout.conversation(uid, `n${i}`), { ...(await encodeNoteDocument({ id: `n${i}`, name: `Note ${i}`, created: at, updated: at, messages: [] }, uid)) });
  }
  await batch.commit();
}

describe("CloudNoteStore", () => {
  afterEach(() => vi.useRealTimers());

  it("lists decoded notes newest first, pages by 60 and keeps the list while loading more", async () => {
    const db = new MemoryDatabase();
    await seed(db, 61);
    const store = createCloudNoteStore(() => db);
    store.subscribe("u1");
    expect(store.store.get().isLoading).toBe(true);
    await vi.waitFor(() => expect(store.store.get().scribes).toHaveLength(60), { timeout: patience(30000) });
    expect(store.store.get()).toMatchObject({ isLoading: false, hasMore: true, error: null, pageSize: 60 });
    expect(store.store.get().scribes[0]).toMatchObject({ id: "n60", name: "Note 60", __wasEncrypted: true, __decryptError: false });
    const decrypted = store.cache.decryptions;

    store.loadMore();
    expect(store.store.get().scribes).toHaveLength(60);
    expect(store.store.get().isLoading).toBe(false);
    await vi.waitFor(() => expect(store.store.get().scribes).toHaveLength(61), { timeout: patience(30000) });
    expect(store.store.get()).toMatchObject({ hasMore: false, pageSize: 120 });
    // Unchanged documents come from the cache.
    expect(store.cache.decryptions).toBe(decrypted + 1);
  });

  it("retries a failing live query after 2, 5 and 10 seconds and then stays in error", async () => {
    vi.useFakeTimers();
    const opened: QuerySpec[] = [];
    let fail: (e: unknown) => void = () => undefined;
    const db = {
      watchQuery: (spec: QuerySpec, _next: unknown, onError: (e: unknown) => void) => {
        opened.push(spec);
        fail = onError;
        return () => undefined;
      },
    } as unknown as CloudDatabase;
    const store = createCloudNoteStore(() => db);
    store.subscribe("u1");
    for (const delay of [2000, 5000, 10000]) {
      const before = opened.length;
      fail({ message: "offline" });
      expect(store.store.get()).toMatchObject({ error: "offline", isLoading: false });
      vi.advanceTimersByTime(delay - 1);
      expect(opened).toHaveLength(before);
      vi.advanceTimersByTime(1);
      expect(opened).toHaveLength(before + 1);
    }
    fail({});
    expect(store.store.get().error).toBe("Failed to load scribes");
    vi.advanceTimersByTime(60000);
    expect(opened).toHaveLength(4);
  });

  it("ignores late snapshots of an earlier owner and upserts only for its owner", async () => {
    const db = new MemoryDatabase();
    await seed(db, 2, "u1");
    await seed(db, 1, "u2");
    const store = createCloudNoteStore(() => db);
    store.subscribe("u1");
    store.subscribe("u2");
    await flush();
    expect(store.store.get().scribes.map((n) => n.id)).toEqual(["n0"]);
    const entry = { id: "new", created: null, updated: null, archived: false, __pending: true, __decryptError: false, __wasEncrypted: true };
    store.upsertOptimistic("u1", entry);
    expect(store.store.get().scribes.map((n) => n.id)).toEqual(["n0"]);
    store.upsertOptimistic("u2", { ...entry, id: "n0" });
    expect(store.store.get().scribes).toHaveLength(1);
    expect(store.store.get().scribes[0].__pending).toBe(true);
    store.clear();
    expect(store.store.get()).toMatchObject({ scribes: [], hasMore: false, pageSize: 60 });
    expect(store.cache.size).toBe(0);
  });
});

describe("NoteListFeed", () => {
  const local = (over: Partial<LocalScribe>): LocalScribe => ({
    id: 1,
    created: 1_700_000_000,
    title: "Local",
    content: "Body",
    template_name: null,
    decrypt_status: "decrypted",
    ...over,
  });

  it("turns cloud and local notes into list items", () => {
    const entry = {
      id: "c1",
      name: "",
      created: "2026-01-02T03:04:05.000Z",
      updated: "2026-01-02T03:04:06.000Z",
      archived: false,
      medicalContext: { transcript: { chunks: [{ text: "BP high", timestamp: 0 }, { text: "Cough", timestamp: 1 }] } },
      messages: [{ role: "user", content: "Generate" }, { role: "assistant", content: "" }],
      __pending: true,
      __decryptError: false,
      __wasEncrypted: true,
    };
    expect(cloudItem(entry)).toMatchObject({
      id: "c1",
      source: "cloud",
      title: "Untitled note",
      content: "BP high\n\nCough",
      transcript: "BP high\n\nCough",
      created: Date.parse(entry.created),
      pending: true,
      locked: false,
      failed: false,
    });
    expect(cloudItem({ ...entry, created: null, messages: [{ role: "assistant", content: "## Note" }] })).toMatchObject({
      content: "## Note",
      created: Date.parse(entry.updated),
    });
    expect(localItem(local({ decrypt_status: "locked" }))).toMatchObject({ title: "Locked note", content: "", locked: true, created: 1_700_000_000_000 });
    expect(localItem(local({ decrypt_status: "failed" }))).toMatchObject({ failed: true });
    // No password opens a note whose device key is gone: never offered for unlocking.
    expect(localItem(local({ decrypt_status: "key_missing" }))).toMatchObject({ locked: false, failed: true, keyMissing: true, content: "" });
    expect(mergeNotes([entry, { ...entry, id: "archived", archived: true }], [local({})]).map((n) => `${n.source}:${n.id}`)).toEqual([
      "cloud:c1",
      "local:1",
    ]);
  });

  it.each([
    ["a transcript whose note was never generated", {}, true],
    ["an empty answer of the generation", { messages: [{ role: "assistant", content: "  " }] }, true],
    ["a generated note", { messages: [{ role: "assistant", content: "## Note" }] }, false],
    ["a note without a transcript", { medicalContext: { transcript: { chunks: [] } } }, false],
    ["a note that cannot be decrypted", { __decryptError: true, messages: [] }, false],
  ])("tells whether a cloud note was generated: %s", (_, over, notGenerated) => {
    const entry = {
      id: "c2",
      name: "Visit",
      created: "2026-01-02T03:04:05.000Z",
      updated: "2026-01-02T03:04:05.000Z",
      archived: false,
      prompt: { id: "soap", name: "SOAP Note (Standard)" },
      medicalContext: { transcript: { chunks: [{ text: "Dry cough", timestamp: 0 }] } },
      messages: [],
      __pending: false,
      __decryptError: false,
      __wasEncrypted: true,
      ...over,
    };
    expect(cloudItem(entry)).toMatchObject({ notGenerated, templateName: "SOAP Note (Standard)" });
  });

  function feedSetup(privacy: boolean, answers: Record<string, () => unknown>) {
    const db = new MemoryDatabase();
    const cloud = createCloudNoteStore(() => db);
    const saved = new Set<() => void>();
    const calls: string[] = [];
    const feed = createNoteListFeed(
      {
        cloud,
        invoke: (async (command: string) => {
          calls.push(command);
          return answers[command]?.();
        }) as never,
        currentUid: () => "u1",
        onSavedNote: (l) => (saved.add(l), () => saved.delete(l)),
        onRecoverySaved: () => () => undefined,
        onFocus: () => () => undefined,
        onOnline: () => () => undefined,
      },
      "u1",
      privacy,
    );
    return { db, cloud, feed, saved, calls };
  }

  it("lists cloud notes then local ones, and reloads local notes when a note was saved", async () => {
    let list = [local({ id: 1 })];
    const t = feedSetup(false, { get_offline_password_status: () => ({ is_set: false, is_unlocked: false }), get_local_scribes: () => list });
    await seed(t.db, 1);
    const stop = t.feed.start();
    await vi.waitFor(() => expect(t.feed.snapshot().notes.map((n) => n.source)).toEqual(["cloud", "local"]), { timeout: patience(30000) });
    expect(t.feed.snapshot()).toMatchObject({ loading: false, locked: false, error: null, hasMore: false });
    list = [local({ id: 2 }), local({ id: 1 })];
    t.saved.forEach((l) => l());
    await vi.waitFor(() => expect(t.feed.snapshot().notes).toHaveLength(3), { timeout: patience(30000) });
    stop();
    expect(t.cloud.store.get().scribes).toEqual([]);
  });

  it("keeps the cloud away in privacy mode and reports locked and failed local loads", async () => {
    const locked = feedSetup(true, { get_offline_password_status: () => ({ is_set: true, is_unlocked: false }) });
    await seed(locked.db, 1);
    locked.feed.start();
    await vi.waitFor(() => expect(locked.feed.snapshot().locked).toBe(true), { timeout: patience(30000) });
    expect(locked.feed.snapshot().notes).toEqual([]);
    expect(locked.calls).not.toContain("get_local_scribes");

    const failing = feedSetup(false, {
      get_offline_password_status: () => ({ is_set: false }),
      get_local_scribes: () => Promise.reject("database busy"),
    });
    failing.feed.start();
    await vi.waitFor(() => expect(failing.feed.snapshot().error).toBe("Couldn’t load local notes."), { timeout: patience(30000) });
  });
});
