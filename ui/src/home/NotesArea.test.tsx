import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { NoteListItem } from "../notes/note_list_feed";

// The notes area over a feed the test controls; the note pipeline, the cloud and the template
// picker are not part of it.
const h = vi.hoisted(() => ({
  feed: null as null | Record<string, unknown>,
  refresh: () => undefined as unknown,
  generate: null as null | ((request: Record<string, unknown>) => Promise<Record<string, unknown>>),
}));
vi.mock("./use_note_feed", () => ({ useNoteFeed: () => h.feed }));
vi.mock("../settings/pickers", () => ({
  HomeTemplatePicker: () => null,
  // The chosen template's name, and a button per other choice.
  TemplatePicker: (p: { value: string; label: string; disabled?: boolean; onSelect: (name: string, t: { id: string; name: string }) => void }) => (
    <div aria-label={p.label} role="group">
      <span className="chosen-template">{p.value}</span>
      <button type="button" disabled={p.disabled} onClick={() => p.onSelect("Progress Note", { id: "progress", name: "Progress Note" })}>
        Choose Progress Note
      </button>
    </div>
  ),
}));
vi.mock("../cloud/database/shared", () => ({ cloudDatabase: () => ({}) }));
vi.mock("../cloud/identity", () => ({ identity: () => ({ currentUser: { uid: "u1" } }) }));
vi.mock("../notes/page_pipeline", async () => {
  const { createEmrContextStore } = await import("../emr/smart_emr");
  const { createStore } = await import("../lib/store");
  return {
    emrContext: createEmrContextStore(async () => undefined),
    smartEmr: { smartPull: vi.fn(async () => undefined) },
    generatingNotes: createStore({ ids: [] as string[] }),
    scribe: { generateStoredNote: (request: Record<string, unknown>) => h.generate!(request) },
  };
});
vi.mock("../recording/page_recording", async () => {
  const { createStore } = await import("../lib/store");
  const { initialReadiness } = await import("../recording/readiness_store");
  return { readiness: { store: createStore({ ...initialReadiness(), checked: true, microphone: "granted", accessibility: "not_required", modelReady: true }), refresh: vi.fn(async () => undefined), prepare: vi.fn() } };
});
vi.mock("../stores/account", async () => {
  const { createStore } = await import("../lib/store");
  return { auth: { store: createStore({ isAuthenticated: true }) } };
});
vi.mock("../stores/page_stores", async () => {
  const { createStore } = await import("../lib/store");
  return {
    companion: { store: createStore({ snapshot: null, error: null, pending: false }), send: vi.fn(async () => true) },
    settings: { store: createStore({ settings: { privacy_mode_enabled: false } as Record<string, unknown> }) },
  };
});

import { installFakeBridge } from "../test/fake_bridge";
import { generatingNotes } from "../notes/page_pipeline";
import { settings } from "../stores/page_stores";
import { workspaceState } from "../stores/workspace";
import { NotesArea, notesView, OpenNoteView, WorkspaceNotes } from "./NotesArea";
import type { WorkspacePageProps } from "../main/page_props";
import { patience } from "../test/patience";

const DAY = 24 * 3600 * 1000;
const now = Date.now();
const note = (id: string, source: "cloud" | "local", created: number, extra: Partial<NoteListItem> = {}): NoteListItem => ({
  id,
  source,
  title: `Note ${id}`,
  content: `## Plan for ${id}\n\nRest and *fluids*.`,
  transcript: "",
  created,
  locked: false,
  failed: false,
  ...extra,
});

function feedOf(notes: NoteListItem[], more: Record<string, unknown> = {}) {
  const feed = { refresh: vi.fn(), retryCloud: vi.fn(), loadMore: vi.fn() };
  h.feed = { notes, loading: false, locked: false, error: null, hasMore: false, feed, ...more };
  return feed;
}

const user = { uid: "u1", email: "jane@x.example", displayName: "Jane", getIdToken: async () => "t" };
function props(section: "home" | "notes"): WorkspacePageProps & { section: "home" | "notes" } {
  return {
    user,
    section,
    settingsTab: "recording",
    navigate: vi.fn(() => true),
    setNotice: vi.fn(),
    openSetup: vi.fn(),
    openWalkthrough: vi.fn(),
    setupOpen: false,
    walkthroughOpen: false,
  };
}

// The notes area as the frame shows it: the section (or the open note) and the workspace piece.
function Area({ section }: { section: "home" | "notes" }) {
  const p = props(section);
  return (
    <>
      {workspaceState.get().openNote ? <OpenNoteView {...p} /> : <NotesArea {...p} />}
      <WorkspaceNotes {...p} />
    </>
  );
}

let bridge: ReturnType<typeof installFakeBridge>;
beforeEach(() => {
  bridge = installFakeBridge({ get_settings: { privacy_mode_enabled: false } });
  notesView.set({ filter: "all", open: null, push: null, unlock: false });
  workspaceState.set({ openNote: null, unsavedEdits: false, searchText: "", searchFocus: 0 });
  settings.store.set({ settings: { privacy_mode_enabled: false } });
  generatingNotes.set({ ids: [] });
  h.generate = null;
});

const rows = () => screen.queryAllByRole("listitem").map((li) => li.querySelector(".note-title")?.textContent);

// Rendering the whole area is slow on a busy machine: a longer limit than the default.
describe("NotesArea", { timeout: patience(60000) }, () => {
  it("lists the notes by day with title, preview, source and time as separate parts; Home shows six", async () => {
    const seven = Array.from({ length: 7 }, (_, i) => note(`n${i}`, i % 2 ? "local" : "cloud", now - i * 60_000 - (i > 3 ? DAY : 0)));
    feedOf(seven);
    const { unmount } = render(<Area section="notes" />);
    await act(async () => undefined);
    expect(rows()).toEqual(["Note n0", "Note n1", "Note n2", "Note n3", "Note n4", "Note n5", "Note n6"]);
    expect(screen.getAllByRole("heading", { level: 3 }).map((e) => e.textContent)).toEqual(["Today", "Yesterday"]);
    const first = screen.getAllByRole("listitem")[0];
    expect(first.querySelector(".note-preview")?.textContent).toBe("Plan for n0 Rest and fluids.");
    expect(first.querySelector(".note-source")?.getAttribute("title")).toBe("Synced");
    expect(screen.getAllByRole("listitem")[1].querySelector(".note-source")?.getAttribute("title")).toBe("On this device");
    expect(first.querySelector("time")?.textContent).not.toBe("");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("My notes");
    unmount();
    render(<Area section="home" />);
    await act(async () => undefined);
    expect(rows()).toHaveLength(6);
  });

  it.each([
    ["a transcript word", "bp", "all", ["Note t"]],
    ["the source filter", "", "local", ["Note l"]],
    ["a search with no match", "zebra", "all", []],
  ] as const)("filters by %s", async (_, search, filter, expected) => {
    feedOf([note("c", "cloud", now), note("l", "local", now - 1000), note("t", "cloud", now - 2000, { transcript: "BP 150/90 at triage" })]);
    render(<Area section="notes" />);
    await act(async () => undefined);
    if (filter !== "all") fireEvent.click(screen.getByRole("button", { name: "On this device" }));
    fireEvent.change(screen.getByRole("searchbox", { name: "Search your notes" }), { target: { value: search } });
    expect(rows()).toEqual(expected);
    if (expected.length === 0) {
      expect(screen.getByText("No matching notes")).toBeTruthy();
      fireEvent.click(screen.getAllByRole("button", { name: "Clear search" })[0]);
      expect(rows()).toHaveLength(3);
    }
  });

  it("offers no Synced filter in privacy mode", async () => {
    settings.store.set({ settings: { privacy_mode_enabled: true } });
    feedOf([note("l", "local", now)]);
    render(<Area section="notes" />);
    await act(async () => undefined);
    const group = screen.getByRole("group", { name: "Note source" });
    expect(within(group).getAllByRole("button").map((b) => b.textContent)).toEqual(["All notes", "On this device"]);
  });

  it("opens a note, edits it behind the discard guard and saves it", async () => {
    const feed = feedOf([note("7", "local", now)]);
    bridge.answers.update_local_scribe = null;
    const { rerender } = render(<Area section="notes" />);
    await act(async () => undefined);
    fireEvent.click(screen.getByRole("button", { name: /Note 7/ }));
    expect(workspaceState.get().openNote).toBe("local:7");
    rerender(<Area section="notes" />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Note 7");
    // The open note has the focus the list row left, never the page body.
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1 }));
    expect(screen.getByText("On this device")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Edit note" }));
    expect(screen.getByRole("button", { name: "My notes" }).hasAttribute("disabled")).toBe(true);
    fireEvent.change(screen.getByRole("textbox", { name: "Note content" }), { target: { value: "Changed plan." } });
    expect(workspaceState.get().unsavedEdits).toBe(true);
    fireEvent.change(screen.getByRole("textbox", { name: "Note title" }), { target: { value: "  " } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save changes" })));
    expect(bridge.calls("update_local_scribe")).toEqual([{ id: 7, title: "Untitled note", content: "Changed plan.", expectedUserId: "u1" }]);
    expect(workspaceState.get().unsavedEdits).toBe(false);
    expect(feed.refresh).toHaveBeenCalled();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Untitled note");
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1 }));
  });

  it("keeps the editor open with the text when a save fails", async () => {
    feedOf([note("8", "local", now)]);
    bridge.answers.update_local_scribe = new Error("Disk full");
    const { rerender } = render(<Area section="notes" />);
    await act(async () => undefined);
    fireEvent.click(screen.getByRole("button", { name: /Note 8/ }));
    rerender(<Area section="notes" />);
    fireEvent.click(screen.getByRole("button", { name: "Edit note" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Note content" }), { target: { value: "Kept." } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save changes" })));
    expect(screen.getByRole("alert").textContent).toBe("Disk full");
    expect((screen.getByRole("textbox", { name: "Note content" }) as HTMLTextAreaElement).value).toBe("Kept.");
    expect(workspaceState.get().unsavedEdits).toBe(true);
  });

  it("shows the unlock button instead of the empty state while locked, and unlocks in a workspace dialog", async () => {
    const feed = feedOf([], { locked: true });
    bridge.answers.unlock_offline_session = ({ password }: Record<string, unknown>) => (password === "right1!" ? null : new Error("Incorrect password"));
    render(<Area section="notes" />);
    await act(async () => undefined);
    expect(screen.queryByText("A little less typing starts here.")).toBeNull();
    const opener = screen.getByRole("button", { name: "Unlock your local notes" });
    opener.focus();
    await act(async () => fireEvent.click(opener));
    const dialog = screen.getByRole("dialog", { name: "Unlock local notes" });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    const field = within(dialog).getByPlaceholderText("Enter your password");
    fireEvent.change(field, { target: { value: "wrong1!" } });
    await act(async () => fireEvent.keyDown(field, { key: "Enter" }));
    expect(within(dialog).getByRole("alert").textContent).toContain("Incorrect password");
    fireEvent.change(field, { target: { value: "right1!" } });
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Unlock" })));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(feed.refresh).toHaveBeenCalled();
    expect(document.activeElement).toBe(opener);
  });

  it("opens the unlock dialog for a locked row and refuses a failed one with a notice", async () => {
    feedOf([note("l", "local", now, { locked: true }), note("f", "cloud", now - 1, { failed: true })]);
    const p = props("notes");
    render(
      <>
        <NotesArea {...p} />
        <WorkspaceNotes {...p} />
      </>,
    );
    await act(async () => undefined);
    expect(screen.getByText("Unlock to read")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Note f/ }));
    expect(p.setNotice).toHaveBeenCalledWith("This note couldn’t be decrypted. Try reopening it after signing in again.");
    expect(workspaceState.get().openNote).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Note l/ })));
    expect(screen.getByRole("dialog", { name: "Unlock local notes" })).toBeTruthy();
  });

  describe("a cloud note holding only its transcript", () => {
    const cut = () =>
      note("c9", "cloud", now, {
        title: "Visit",
        content: "Dry cough for a week.",
        transcript: "Dry cough for a week.",
        notGenerated: true,
        templateName: "SOAP Note (Standard)",
      });
    async function openIt() {
      const { rerender } = render(<Area section="notes" />);
      await act(async () => undefined);
      const row = screen.getAllByRole("listitem")[0];
      expect(row.querySelector(".note-state")?.textContent).toBe("Note not generated");
      expect(row.querySelector(".note-source")?.getAttribute("title")).toBe("Synced");
      fireEvent.click(screen.getByRole("button", { name: /Visit/ }));
      rerender(<Area section="notes" />);
      return rerender;
    }

    it("is listed and shown as not generated, and is generated with the chosen template into the same note", async () => {
      feedOf([cut(), note("c1", "cloud", now - 1000)]);
      let finish!: (r: Record<string, unknown>) => void;
      const requests: Record<string, unknown>[] = [];
      h.generate = (request) => {
        requests.push(request);
        generatingNotes.set({ ids: ["c9"] });
        return new Promise((r) => (finish = r));
      };
      await openIt();
      // The other note of the list says nothing more.
      expect(document.querySelectorAll(".note-state")).toHaveLength(1);
      expect(screen.getByText("Synced transcript")).toBeTruthy();
      expect(screen.getByRole("heading", { name: "This note was not generated" })).toBeTruthy();
      expect(document.querySelector(".note-body")?.textContent).toContain("Dry cough for a week.");
      expect(document.querySelector(".chosen-template")?.textContent).toBe("SOAP Note (Standard)");
      fireEvent.click(screen.getByRole("button", { name: "Choose Progress Note" }));
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Generate note" })));
      expect(requests).toEqual([{ noteId: "c9", uid: "u1", templateName: "Progress Note", templateId: "progress" }]);
      const busy = screen.getByRole("button", { name: "Generating…" });
      expect(busy.hasAttribute("disabled")).toBe(true);
      expect(document.querySelector(".note-meta .note-state")?.textContent).toBe("Generating note…");
      await act(async () => {
        generatingNotes.set({ ids: [] });
        finish({ success: true, contentLength: 10 });
      });
      expect(screen.queryByRole("alert")).toBeNull();
    });

    it("keeps the transcript and tells why when the generation fails, then lets the user try again", async () => {
      feedOf([cut()]);
      h.generate = async () => ({ success: false, error: "HTTP 500: generation is down" });
      await openIt();
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Generate note" })));
      expect(screen.getByRole("alert").textContent).toBe(
        "The note could not be generated (HTTP 500: generation is down). Your transcript is kept in this note: try again.",
      );
      expect(document.querySelector(".note-body")?.textContent).toContain("Dry cough for a week.");
      expect(screen.getByRole("button", { name: "Generate note" }).hasAttribute("disabled")).toBe(false);
    });

    it("refreshes the list when the generated note had to be saved on this device", async () => {
      const feed = feedOf([cut()]);
      h.generate = async () => ({ success: true, contentLength: 7, savedLocally: true });
      await openIt();
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Generate note" })));
      expect(screen.getByRole("status").textContent).toContain("saved on this device");
      expect(feed.refresh).toHaveBeenCalled();
    });
  });
});