// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";
import { StandInDatabase, standInCall, type StandInCall } from "./stand_in";

// A service as the stand-in keeps it: documents by path, a version that changes with every commit.
function service() {
  const docs = new Map<string, Record<string, unknown>>();
  let version = 0;
  const calls: string[] = [];
  const call = (async (operation: string, body: Record<string, unknown>) => {
    calls.push(operation);
    if (operation === "version") return { version: String(version) };
    if (operation === "get") {
      const data = docs.get(body.path as string);
      return { document: data ? { path: body.path, data } : null };
    }
    if (operation === "query") {
      const collection = (body.query as { collection: string }).collection;
      const documents = [...docs].filter(([p]) => p.slice(0, p.lastIndexOf("/")) === collection).map(([path, data]) => ({ path, data }));
      return { documents, version: String(version) };
    }
    for (const w of body.writes as { kind: string; path: string; data?: Record<string, unknown> }[]) {
      if (w.kind === "delete") docs.delete(w.path);
      else docs.set(w.path, w.data ?? {});
    }
    version++;
    return { version: String(version) };
  }) as StandInCall;
  return { docs, calls, call, bump: () => version++ };
}

afterEach(() => vi.useRealTimers());

describe("the stand-ins' cloud database", () => {
  it("has a write reach the listeners before it resolves, with nothing pending", async () => {
    const s = service();
    const db = new StandInDatabase(s.call, 60_000);
    const seen: unknown[] = [];
    const stop = db.watchQuery({ collection: "users/u1/conversations" }, (r) => seen.push(r), () => undefined);
    await vi.waitFor(() => expect(seen).toHaveLength(1));
    await db.setDoc("users/u1/conversations/n1", { title: "Visit" });
    expect(seen.at(-1)).toEqual({
      docs: [{ id: "n1", path: "users/u1/conversations/n1", data: { title: "Visit" }, pending: false }],
      pending: false,
    });
    expect((await db.getDoc("users/u1/conversations/n1"))?.data).toEqual({ title: "Visit" });
    stop();
  });

  it("re-reads its listeners when another page changed the documents", async () => {
    vi.useFakeTimers();
    const s = service();
    const db = new StandInDatabase(s.call, 1000);
    const seen: (Record<string, unknown> | null)[] = [];
    const stop = db.watchDoc("users/u1", (d) => seen.push(d?.data ?? null), () => undefined);
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual([null]);
    s.docs.set("users/u1", { settings: { dictationMode: "raw" } });
    s.bump();
    await vi.advanceTimersByTimeAsync(1000);
    expect(seen).toEqual([null, { settings: { dictationMode: "raw" } }]);
    // Unchanged polls deliver nothing, and a closed listener stops the polling.
    await vi.advanceTimersByTimeAsync(3000);
    expect(seen).toHaveLength(2);
    stop();
    const before = s.calls.length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.calls.length).toBe(before);
  });

  it("ends a listener whose first read is refused, with the service's text", async () => {
    const db = new StandInDatabase(async () => Promise.reject(new Error("Missing or insufficient permissions.")), 60_000);
    const errors: unknown[] = [];
    db.watchQuery({ collection: "defaultPrompts" }, () => undefined, (e) => errors.push(e));
    await vi.waitFor(() => expect(errors).toHaveLength(1));
    expect((errors[0] as Error).message).toBe("Missing or insufficient permissions.");
  });

  it("sends each call through the core with the user's token, and rejects refusals with their text", async () => {
    const invoke = vi.fn(async () => [403, JSON.stringify({ error: "Missing or insufficient permissions." })]);
    const call = standInCall({
      url: (operation) => `https://app.example/api/stand-in/database/${operation}`,
      currentUser: () => ({ getIdToken: async () => "id-token" }),
      invoke: invoke as never,
    });
    await expect(call("get", { path: "users/u2" })).rejects.toThrow("Missing or insufficient permissions.");
    expect(invoke).toHaveBeenCalledWith("native_http_request", {
      method: "POST",
      url: "https://app.example/api/stand-in/database/get",
      headers: { "content-type": "application/json", authorization: "Bearer id-token" },
      body: JSON.stringify({ path: "users/u2" }),
    });
    const signedOut = standInCall({ url: () => "x", currentUser: () => null, invoke: invoke as never });
    await expect(signedOut("version", {})).rejects.toThrow(/nobody is signed in/);
  });
});
