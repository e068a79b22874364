// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { MemoryDatabase } from "../cloud/database/memory";
import { encodeNoteDocument } from "./cloud_note_document";
import { createTemplateStore, findTemplate } from "./templates";
import { patience } from "../test/patience";

describe("templates", () => {
  it("finds the user's template first, defaults by name and public ones only by the chosen id", () => {
    const lists = {
      userPrompts: [{ id: "u", name: " soap note (standard) " }],
      defaultPrompts: [{ id: "d", name: "SOAP Note (Standard)" }, { id: "d2", name: "Progress" }],
      publicPrompts: [{ id: "p-other", name: "Cardio" }, { id: "p-mine", name: "Cardio" }],
    };
    expect(findTemplate(lists, "SOAP Note (Standard)", null)?.id).toBe("u");
    expect(findTemplate(lists, "progress", null)?.id).toBe("d2");
    expect(findTemplate(lists, "Cardio", null)).toBeNull();
    expect(findTemplate(lists, "Cardio", "p-mine")?.id).toBe("p-mine");
    expect(findTemplate(lists, "Cardio", "p-gone")).toBeNull();
  });

  it("keeps live lists ordered by use and hides undecryptable user templates", async () => {
    const db = new MemoryDatabase();
    await db
      .batch()
      .set("defaultPrompts/a", { name: "A", useCount: 3 })
      .set("defaultPrompts/b", { name: "B", useCount: 12 })
      .set("defaultPrompts/c", { name: "C" })
      .set("users/u1/prompts/mine", { ...(await encodeNoteDocument({ id: "mine", name: "Mine" }, "u1")) })
      .set("users/u1/prompts/broken", { ...(await encodeNoteDocument({ id: "broken", name: "X" }, "someone")) })
      .set("users/u9/prompts/pub", { name: "Shared", group: "public", itemType: "template" })
      .commit();
    const templates = createTemplateStore(() => db);
    const stop = templates.subscribe("u1");
    // The user's templates arrive once they are decrypted, which takes its time on a busy machine.
    await vi.waitFor(() => expect(templates.store.get().userPrompts.map((t) => t.name).sort()).toEqual(["", "Mine"]), {
      timeout: patience(30000),
    });
    const s = templates.store.get();
    expect(s.defaultPrompts.map((t) => t.name)).toEqual(["B", "A", "C"]);
    expect(s.publicPrompts.map((t) => t.id)).toEqual(["pub"]);
    expect(templates.getAllTemplates()[0].name).toBeDefined();
    stop();
    templates.clear();
    expect(templates.getAllTemplates()).toEqual([]);
  });
});
