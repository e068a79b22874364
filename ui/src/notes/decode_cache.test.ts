// @vitest-environment node
import { describe, expect, it } from "vitest";
import { encodeNoteDocument } from "./cloud_note_document";
import { DECODE_CACHE_LIMIT, DecodeCache, documentSignature } from "./decode_cache";

describe("decode cache", () => {
  it("decrypts a document once while its signature stays", async () => {
    const cache = new DecodeCache();
    const data = { ...(await encodeNoteDocument({ id: "n1", name: "A", created: "c" }, "u1")) } as Record<string, unknown>;
    const first = await cache.decode({ id: "n1", data, pending: true }, "u1");
    expect(first).toMatchObject({ id: "n1", name: "A", __pending: true, __decryptError: false, __wasEncrypted: true });
    await cache.decode({ id: "n1", data, pending: true }, "u1");
    expect(cache.decryptions).toBe(1);
    const confirmed = await cache.decode({ id: "n1", data, pending: false }, "u1");
    expect(confirmed.__pending).toBe(false);
    expect(cache.decryptions).toBe(2);
    await cache.decode({ id: "n1", data, pending: false }, "u2");
    expect(cache.decryptions).toBe(3);
  });

  it("builds the signature from the plain fields and the ends of the cipher text", () => {
    const enc = "A".repeat(40) + "B".repeat(40);
    expect(
      documentSignature({ id: "x", data: { updated: "u", created: "c", archived: true, group: "g", encrypted: enc }, pending: false }),
    ).toBe(`u|c|true|g|false|80|${"A".repeat(32)}|${"B".repeat(32)}`);
    expect(documentSignature({ id: "x", data: {}, pending: true })).toBe("||false||true|0||");
  });

  it("keeps a failed note visible with its plain fields", async () => {
    const cache = new DecodeCache();
    const data = { ...(await encodeNoteDocument({ id: "n2", folderId: "f" }, "owner")) } as Record<string, unknown>;
    const entry = await cache.decode({ id: "n2", data, pending: false }, "someone-else");
    expect(entry).toMatchObject({ id: "n2", folderId: "f", group: "me", name: "", messages: [], __decryptError: true });
  });

  it("evicts the first insertion beyond the limit", async () => {
    const cache = new DecodeCache();
    for (let i = 0; i <= DECODE_CACHE_LIMIT; i++) await cache.decode({ id: `p${i}`, data: { id: `p${i}` }, pending: false }, "u");
    expect(cache.size).toBe(DECODE_CACHE_LIMIT);
    const before = cache.decryptions;
    await cache.decode({ id: `p${DECODE_CACHE_LIMIT}`, data: { id: `p${DECODE_CACHE_LIMIT}` }, pending: false }, "u");
    expect(cache.decryptions).toBe(before);
    await cache.decode({ id: "p0", data: { id: "p0" }, pending: false }, "u");
    expect(cache.decryptions).toBe(before + 1);
  });
});
