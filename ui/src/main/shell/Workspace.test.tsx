import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../settings/SettingsPage", () => ({ SettingsSection: () => null }));
vi.mock("../../settings/HelpPage", () => ({ HelpSection: () => null }));
vi.mock("../../settings/WalkthroughPanel", () => ({ WalkthroughPanel: () => null }));
// The notes area has its own tests beside it.
vi.mock("../../home/NotesArea", () => ({
  HomeSection: () => null,
  NotesSection: () => null,
  OpenNoteView: () => null,
  WorkspaceNotes: () => null,
  NoteListError: () => null,
}));
vi.mock("../../home/RecordingBar", () => ({ NewRecordingButton: () => null, RecordingDock: () => null }));
vi.mock("../../stores/account", () => ({ auth: { logout: vi.fn(async () => undefined) } }));
vi.mock("../../recording/page_recording", async () => {
  const { createStore } = await import("../../lib/store");
  const { initialReadiness } = await import("../../recording/readiness_store");
  const store = createStore(initialReadiness());
  return {
    RecordingServices: () => null,
    ReadinessError: () => null,
    resetLivePasteQueue: () => undefined,
    SetupPanel: undefined,
    readiness: { store, refresh: vi.fn(async () => undefined) },
  };
});
vi.mock("../../stores/page_stores", async () => {
  const { createStore } = await import("../../lib/store");
  const companionStore = createStore({ snapshot: null, error: null, pending: false });
  const settingsStore = createStore({ settings: { debug_mode: true } });
  return {
    companion: { store: companionStore, startPolling: () => () => undefined, clearError: () => undefined },
    settings: { store: settingsStore },
  };
});

import { workspaceState } from "../../stores/workspace";
import { readiness } from "../../recording/page_recording";
import { initialReadiness } from "../../recording/readiness_store";
import { Workspace } from "./Workspace";

const handlers = new Map<string, (m: { event: string; payload: unknown }) => void>();
beforeEach(() => {
  handlers.clear();
  localStorage.clear();
  readiness.store.set(initialReadiness());
  window.__QUILLHARBOR__ = {
    invoke: vi.fn(async () => null),
    listen: vi.fn(async (event: string, handler: (m: { event: string; payload: unknown }) => void) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    }),
  };
});

const user = { uid: "u1", email: "jane@x.example", displayName: null, getIdToken: async () => "t" };

const title = () => document.getElementById("section-title")?.textContent;

async function emit(event: string, payload: unknown) {
  await act(async () => handlers.get(event)?.({ event, payload }));
}

describe("Workspace", () => {
  it("guards unsaved edits when the core asks for another section", async () => {
    render(<Workspace user={user} />);
    await act(async () => undefined);
    expect(screen.getByText("Debug mode is on")).toBeTruthy();
    expect(screen.getByRole("button", { name: /Account settings|J jane/ }).textContent).toContain("jane");

    workspaceState.set({ unsavedEdits: true });
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    await emit("navigate-to-section", "privacy");
    expect(confirm).toHaveBeenCalledWith("Discard your unsaved edits?");
    expect(title()).toBe("Home");

    confirm.mockReturnValue(true);
    await emit("navigate-to-section", "privacy");
    expect(title()).toBe("Settings");
    expect(workspaceState.get().unsavedEdits).toBe(false);
  });

  it("closes the open note on Ctrl+K and asks My notes to focus its search", async () => {
    render(<Workspace user={user} />);
    await act(async () => undefined);
    await act(async () => workspaceState.set({ openNote: "n1", unsavedEdits: false }));
    expect(title()).toBe("My notes");
    const before = workspaceState.get().searchFocus;
    await act(async () => fireEvent.keyDown(window, { key: "k", ctrlKey: true }));
    expect(workspaceState.get()).toMatchObject({ openNote: null, searchFocus: before + 1 });
    expect(title()).toBe("My notes");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Home" })));
    expect(title()).toBe("Home");
  });

  it("shows the quit notice and the setup panel on request", async () => {
    render(<Workspace user={user} />);
    await act(async () => undefined);
    await emit("active-visit-before-quit", null);
    expect(screen.getByRole("alert").textContent).toContain("Your visit is still open.");
    await emit("recording-setup-needed", { message: "Choose a microphone.", permissions: true });
    expect(screen.getByRole("dialog", { name: "Set up Quillharbor" })).toBeTruthy();
    expect(window.__QUILLHARBOR__!.invoke).toHaveBeenCalledWith("set_companion_ready", { ready: true, rehearsing: false });
  });

  // First run: what opens by itself after the first readiness check.
  it.each([
    ["a missing permission, setup never closed", { microphone: "not_determined", accessibility: "not_required" }, {}, "Set up Quillharbor"],
    ["a missing permission, setup closed before", { microphone: "not_determined", accessibility: "not_required" }, { "quillharbor-setup-seen": "true" }, null],
    ["permissions ready, walkthrough not seen", { microphone: "not_required", accessibility: "not_required" }, {}, "Quillharbor walkthrough"],
    ["permissions ready, walkthrough done", { microphone: "granted", accessibility: "not_required" }, { "quillharbor-walkthrough-v1:u1": "done" }, null],
  ])("%s: opens %s", async (_, permissions, stored, dialog) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    render(<Workspace user={user} />);
    await act(async () => undefined);
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => readiness.store.set({ checked: true, ...permissions }));
    const shown = screen.queryByRole("dialog");
    expect(shown?.getAttribute("aria-label") ?? null).toBe(dialog);
    if (dialog === "Quillharbor walkthrough") {
      expect(window.__QUILLHARBOR__!.invoke).toHaveBeenCalledWith("set_companion_ready", { ready: false, rehearsing: true });
      await act(async () => fireEvent.keyDown(shown!, { key: "Escape" }));
      expect(localStorage.getItem("quillharbor-walkthrough-v1:u1")).toBe("done");
      expect(screen.queryByRole("dialog")).toBeNull();
    }
  });

  it("has one banner, one main landmark and no heading for the section title", async () => {
    render(<Workspace user={user} />);
    await act(async () => undefined);
    expect(screen.getAllByRole("banner")).toHaveLength(1);
    expect(screen.getAllByRole("main")).toHaveLength(1);
    expect(screen.queryByRole("heading", { name: "Home" })).toBeNull();
  });
});
