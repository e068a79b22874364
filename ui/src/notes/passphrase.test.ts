// @vitest-environment node
import { execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { describe, expect, it } from "vitest";
import { decodeNoteDocument, encodeNoteDocument } from "./cloud_note_document";
import { md5 } from "./md5";
import { bytesToKey, decryptPassphrase, encryptPassphrase } from "./passphrase";

const hex = (b: Uint8Array) => Buffer.from(b).toString("hex");

function openssl(args: string[], input: string, passphrase: string): string {
  return execFileSync("openssl", ["enc", "-aes-256-cbc", "-md", "md5", "-a", "-A", "-pass", `pass:${passphrase}`, ...args], {
    input,
    encoding: "utf8",
  });
}

describe("md5", () => {
  it.each(["", "a", "abc", "message digest", "x".repeat(55), "y".repeat(56), "z".repeat(64), "é🙂".repeat(40)])(
    "matches the reference for %j",
    (text) => {
      const bytes = new TextEncoder().encode(text);
      expect(hex(md5(bytes))).toBe(createHash("md5").update(bytes).digest("hex"));
    },
  );
  it("matches over random lengths", () => {
    for (let n = 0; n < 300; n += 7) {
      const bytes = randomBytes(n);
      expect(hex(md5(bytes))).toBe(createHash("md5").update(bytes).digest("hex"));
    }
  });
});

describe("passphrase format", () => {
  it("derives the key and IV the way openssl does", () => {
    const salt = Uint8Array.from(Buffer.from("0102030405060708", "hex"));
    const printed = execFileSync("openssl", ["enc", "-aes-256-cbc", "-md", "md5", "-pass", "pass:user-1", "-S", "0102030405060708", "-P"], {
      encoding: "utf8",
    });
    const { key, iv } = bytesToKey(new TextEncoder().encode("user-1"), salt);
    expect(printed).toContain(`key=${hex(key).toUpperCase()}`);
    expect(printed).toContain(`iv =${hex(iv).toUpperCase()}`);
  });

  const texts = ["", "short", '{"id":"n1","name":"Visit – 10:30 ✓"}', "p".repeat(16), "q".repeat(1000)];
  it.each(texts)("openssl reads what we write: %j", async (plain) => {
    const stored = await encryptPassphrase(plain, "group-7");
    expect(Buffer.from(stored, "base64").subarray(0, 8).toString()).toBe("Salted__");
    expect(openssl(["-d"], stored + "\n", "group-7")).toBe(plain);
  });

  it.each(texts)("we read what openssl writes: %j", async (plain) => {
    const stored = openssl([], plain, "uid-42").trim();
    expect(await decryptPassphrase(stored, "uid-42")).toBe(plain);
  });

  it("uses a new salt for every write", async () => {
    expect(await encryptPassphrase("same", "k")).not.toBe(await encryptPassphrase("same", "k"));
  });

  it.each([
    ["not base64", "%%%"],
    ["no magic", Buffer.from("NotSalt_12345678" + "x".repeat(16)).toString("base64")],
    ["too short", Buffer.from("Salted__1234").toString("base64")],
  ])("refuses %s", async (_, stored) => {
    await expect(decryptPassphrase(stored, "k")).rejects.toThrow();
  });

  it("refuses a wrong passphrase (padding) and text that is not UTF-8", async () => {
    const stored = await encryptPassphrase("hello world, a note", "right");
    await expect(decryptPassphrase(stored, "wrong")).rejects.toThrow();
    const binary = execFileSync("sh", ["-c", "printf '\\377\\376\\375' | openssl enc -aes-256-cbc -md md5 -a -A -pass pass:k"], {
      encoding: "utf8",
    });
    await expect(decryptPassphrase(binary.trim(), "k")).rejects.toThrow("UTF-8");
  });
});

describe("note documents", () => {
  const record = { id: "n1", name: "Note", messages: [], created: "2026-01-01T00:00:00.000Z", type: "data" };

  it("fills the plain fields and encrypts the record as given", async () => {
    const now = new Date("2026-02-02T00:00:00.000Z");
    const doc = await encodeNoteDocument(record, "u1", now);
    expect({ ...doc, encrypted: undefined }).toEqual({
      encrypted: undefined,
      id: "n1",
      updated: "2026-02-02T00:00:00.000Z",
      created: "2026-01-01T00:00:00.000Z",
      archived: false,
      folderId: null,
      draft: false,
      itemType: null,
      group: "me",
      type: "data",
    });
    expect(JSON.parse(await decryptPassphrase(doc.encrypted, "u1"))).toEqual(record);
    expect(await decodeNoteDocument(doc as unknown as Record<string, unknown>, "u1")).toEqual(record);
  });

  it("uses the shared group's id, and falls back to the user's id", async () => {
    const shared = await encodeNoteDocument({ ...record, group: "team-9" }, "u1");
    expect(JSON.parse(await decryptPassphrase(shared.encrypted, "team-9")).id).toBe("n1");
    const legacy = { ...shared, encrypted: await encryptPassphrase(JSON.stringify(record), "u1") };
    expect((await decodeNoteDocument(legacy, "u1")).id).toBe("n1");
    const publicNote = await encodeNoteDocument({ ...record, group: "public" }, "u1");
    expect(JSON.parse(await decryptPassphrase(publicNote.encrypted, "u1")).id).toBe("n1");
  });

  it("accepts plain documents and refuses what is not a JSON object", async () => {
    expect(await decodeNoteDocument({ id: "p", name: "plain" }, "u1")).toEqual({ id: "p", name: "plain" });
    const notJson = { encrypted: await encryptPassphrase("not json", "u1") };
    await expect(decodeNoteDocument(notJson, "u1")).rejects.toThrow();
    const array = { encrypted: await encryptPassphrase("[1,2]", "u1") };
    await expect(decodeNoteDocument(array, "u1")).rejects.toThrow();
  });
});
