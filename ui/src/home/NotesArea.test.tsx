import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { NoteListItem } from "../notes/note_list_feed";

// The notes area over a feed the test controls; the note pipeline, the cloud and the template
// picker are not part of it.
const h = vi.hoisted(() => ({
  feed: null as null | Record<string, unknown>,
  refresh: () => undefined as unknown,
}));
vi.mock("./use_note_feed", () => ({ useNoteFeed: () => h.feed }));
vi.mock("../settings/pickers", () => ({ HomeTemplatePicker: () => null }));
vi.mock("../cloud/database/shared", () => ({ cloudDatabase: () => ({}) }));
vi.mock("../cloud/identity", () => ({ identity: () => ({ currentUser: { uid: "u1" } }) }));
vi.mock("../notes/page_pipeline", async () => {
  const { createEmrContextStore } = await import("../emr/smart_emr");
  return { emrContext: createEmrContextStore(async () => undefined), smartEmr: { smartPull: vi.fn(async () => undefined) } };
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
});
