// @vitest-environment node
import { describe, expect, it } from "vitest";
import { decodeNoteDocument, encodeNoteDocument } from "./cloud_note_document";
import { decryptPassphrase, encryptPassphrase } from "./passphrase";
import { EDIT_CHANGED_ELSEWHERE, EDIT_MISSING, EDIT_OFFLINE, editedNoteDocument, saveNoteEdit, type EditDeps } from "./note_edit";

const base = {
  id: "n1",
  name: "Old",
  updated: "2026-01-01T00:00:00.000Z",
  created: "2026-01-01T00:00:00.000Z",
  messages: [
    { role: "user", content: "transcript" },
    { role: "assistant", content: "old note", completed: true },
  ],
};

describe("editing a cloud note", () => {
  it("keeps a shared group's key and an archived note's folder when the record lacks them", async () => {
    // As the web application writes them: group, folder and archive flag only on the document.
    const stored = {
      encrypted: await encryptPassphrase(JSON.stringify(base), "team-9"),
      id: "n1",
      updated: base.updated,
      created: base.created,
      group: "team-9",
      folderId: "folder-3",
      archived: true,
      type: "data",
    };
    const doc = await editedNoteDocument(stored, "u1", base.updated, "New title", "new note", new Date("2026-03-03T00:00:00.000Z"));
    expect(doc).toMatchObject({ group: "team-9", folderId: "folder-3", archived: true, updated: "2026-03-03T00:00:00.000Z" });
    const record = JSON.parse(await decryptPassphrase(doc.encrypted, "team-9"));
    expect(record.name).toBe("New title");
    expect(record.messages.at(-1)).toMatchObject({ role: "assistant", content: "new note", completed: true });
    expect(record.messages).toHaveLength(2);
  });

  it("appends a note to a conversation without one", async () => {
    const stored = { ...(await encodeNoteDocument({ ...base, messages: [{ role: "user", content: "t" }] }, "u1")) };
    const doc = await editedNoteDocument(stored, "u1", base.updated, "T", "written");
    const record = await decodeNoteDocument(doc as unknown as Record<string, unknown>, "u1");
    expect((record.messages as unknown[]).at(-1)).toMatchObject({ role: "assistant", content: "written", streaming: false });
    expect(doc.group).toBe("me");
  });

  it("refuses a note that changed elsewhere or is gone", async () => {
    const stored = { ...(await encodeNoteDocument(base, "u1")) };
    await expect(editedNoteDocument(stored, "u1", "2025-12-31T00:00:00.000Z", "T", "c")).rejects.toThrow(EDIT_CHANGED_ELSEWHERE);
    await expect(editedNoteDocument(null, "u1", base.updated, "T", "c")).rejects.toThrow(EDIT_MISSING);
  });

  it("checks against the version the editor started from, not a newer one shown meanwhile", async () => {
    const docs = new Map<string, Record<string, unknown>>();
    const path = "users/u1/conversations/n1";
    docs.set(path, { ...(await encodeNoteDocument(base, "u1")) });
    let privacy = false;
    const deps: EditDeps = {
      invoke: (async (command: string) => (command === "get_settings" ? { privacy_mode_enabled: privacy } : null)) as never,
      currentUid: () => "u1",
      getDoc: async (p) => (docs.has(p) ? { data: docs.get(p)! } : null),
      setDoc: async (p, d) => void docs.set(p, d),
      path: (uid, id) => `users/${uid}/conversations/${id}`,
    };
    const editing = { id: "n1", source: "cloud" as const, locked: false, failed: false, updated: base.updated };
    // Another device saves a newer version while the editor is open.
    const newer = { ...base, updated: "2026-01-02T00:00:00.000Z", messages: [{ role: "assistant", content: "newer" }] };
    docs.set(path, { ...(await encodeNoteDocument(newer, "u1")) });
    await expect(saveNoteEdit(deps, editing, "Mine", "my text", "u1")).rejects.toThrow(EDIT_CHANGED_ELSEWHERE);
    expect((await decodeNoteDocument(docs.get(path)!, "u1")).messages).toEqual(newer.messages);

    await saveNoteEdit(deps, { ...editing, updated: newer.updated }, "Mine", "my text", "u1");
    expect(await decodeNoteDocument(docs.get(path)!, "u1")).toMatchObject({ name: "Mine", messages: [{ role: "assistant", content: "my text" }] });
    privacy = true;
    await expect(saveNoteEdit(deps, editing, "x", "y", "u1")).rejects.toThrow(EDIT_OFFLINE);
    await expect(saveNoteEdit(deps, { ...editing, locked: true }, "x", "y", "u1")).rejects.toThrow("This note is not available for editing.");
  });
});
