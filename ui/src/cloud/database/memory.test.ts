import { afterEach, describe, expect, it } from "vitest";
import { layout, notesQuery, publicTemplatesQuery } from "./layout";
import { MemoryDatabase } from "./memory";
import type { QueryResult } from "./types";

const tick = () => new Promise((r) => setTimeout(r, 0));

function recorder<T>() {
  const results: QueryResult<T>[] = [];
  const errors: unknown[] = [];
  return { results, errors, next: (r: QueryResult<T>) => results.push(r), error: (e: unknown) => errors.push(e) };
}

describe("MemoryDatabase", () => {
  let stop: (() => void) | undefined;
  afterEach(() => stop?.());

  it("orders notes newest first and pages them by 60", async () => {
    const db = new MemoryDatabase();
    const batch = db.batch();
    for (let i = 0; i < 130; i++) batch.set(layout.conversation("u1", `n${i}`), { created: i, title: `t${i}` });
    batch.set(layout.conversation("u2", "other"), { created: 999 });
    batch.set(layout.conversation("u1", "undated"), { title: "no created field" });
    await batch.commit();

    const r = recorder<{ created: number }>();
    stop = db.watchQuery(notesQuery("u1"), r.next, r.error);
    await tick();
    const first = r.results.at(-1)!;
    expect(first.docs).toHaveLength(60);
    expect(first.docs[0].data.created).toBe(129);
    expect(first.docs[59].data.created).toBe(70);
    stop();

    const r2 = recorder<{ created: number }>();
    stop = db.watchQuery(notesQuery("u1", 3), r2.next, r2.error);
    await tick();
    const all = r2.results.at(-1)!;
    expect(all.docs).toHaveLength(130);
    expect(all.docs.at(-1)!.data.created).toBe(0);
  });

  it("shows a local write as pending, then confirmed", async () => {
    const db = new MemoryDatabase();
    const r = recorder<{ created: number }>();
    stop = db.watchQuery(notesQuery("u1"), r.next, r.error);
    await tick();
    expect(r.results).toEqual([{ docs: [], pending: false }]);

    db.holdWrites();
    let written = false;
    const write = db.setDoc(layout.conversation("u1", "a"), { created: 1 }, { merge: true }).then(() => (written = true));
    await tick();
    expect(r.results.at(-1)!.pending).toBe(true);
    expect(r.results.at(-1)!.docs[0].pending).toBe(true);
    expect(written).toBe(false);

    db.confirmWrites();
    await write;
    expect(r.results.at(-1)!.pending).toBe(false);
    expect(r.results.at(-1)!.docs[0]).toMatchObject({ id: "a", path: "users/u1/conversations/a", pending: false });
    expect(r.results).toHaveLength(3);
  });

  it("updates field paths and merges maps", async () => {
    const db = new MemoryDatabase();
    const user = layout.user("u1");
    await db.setDoc(user, { settings: { dictationMode: "smart", medicalDictionary: ["a"] }, name: "N" });
    await db.updateDoc(user, { "settings.dictationMode": "raw" });
    await db.setDoc(user, { settings: { dictationMacros: [] } }, { merge: true });
    expect(db.peek(user)).toEqual({
      settings: { dictationMode: "raw", medicalDictionary: ["a"], dictationMacros: [] },
      name: "N",
    });
    await expect(db.updateDoc(layout.user("nobody"), { x: 1 })).rejects.toThrow("No document to update");
  });

  it("answers collection-group queries with filters across every collection of the name", async () => {
    const db = new MemoryDatabase();
    await db
      .batch()
      .set("users/a/prompts/p1", { group: "public", itemType: "template" })
      .set("users/b/prompts/p2", { group: "public" })
      .set("users/b/prompts/p3", { group: "private", itemType: "template" })
      .set("users/c/prompts/p4", { group: "public", itemType: "snippet" })
      .set("defaultPrompts/d1", { group: "public", itemType: "template" })
      .commit();
    const r = recorder();
    stop = db.watchQuery(publicTemplatesQuery(), r.next, r.error);
    await tick();
    expect(r.results.at(-1)!.docs.map((d) => d.path)).toEqual(["users/a/prompts/p1", "users/b/prompts/p2"]);
  });

  it("reports a failed listener start to its error handler and a failed write to the writer", async () => {
    const db = new MemoryDatabase();
    db.failNext(new Error("permission-denied"));
    const r = recorder();
    stop = db.watchQuery(notesQuery("u1"), r.next, r.error);
    await tick();
    expect(r.errors).toHaveLength(1);
    expect(r.results).toHaveLength(0);
    db.failNext(new Error("unavailable"));
    await expect(db.setDoc(layout.user("u1"), {})).rejects.toThrow("unavailable");
    expect(db.peek(layout.user("u1"))).toBeUndefined();
  });

  it("stops delivering after unsubscribe and keeps documents whole across batches", async () => {
    const db = new MemoryDatabase();
    const seen: unknown[] = [];
    const unsubscribe = db.watchDoc(layout.user("u1"), (d) => seen.push(d), () => undefined);
    await tick();
    unsubscribe();
    await db.setDoc(layout.user("u1"), { a: 1 });
    expect(seen).toEqual([null]);
    await expect(db.batch().set(layout.user("u1"), { a: 2 }).update(layout.user("none"), { b: 1 }).commit()).rejects.toThrow();
    expect(db.peek(layout.user("u1"))).toEqual({ a: 1 });
  });
});
