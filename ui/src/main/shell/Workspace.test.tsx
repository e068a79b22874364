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
}));
vi.mock("../../stores/account", () => ({ auth: { logout: vi.fn(async () => undefined) } }));
vi.mock("../../recording/page_recording", () => ({ RecordingServices: () => null, resetLivePasteQueue: () => undefined, SetupPanel: undefined }));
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
import { Workspace } from "./Workspace";

const handlers = new Map<string, (m: { event: string; payload: unknown }) => void>();
beforeEach(() => {
  handlers.clear();
  window.__QUILLHARBOR__ = {
    invoke: vi.fn(async () => null),
    listen: vi.fn(async (event: string, handler: (m: { event: string; payload: unknown }) => void) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    }),
  };
});

const user = { uid: "u1", email: "jane@x.example", displayName: null, getIdToken: async () => "t" };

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
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Home");

    confirm.mockReturnValue(true);
    await emit("navigate-to-section", "privacy");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Settings");
    expect(workspaceState.get().unsavedEdits).toBe(false);
  });

  it("closes the open note on Ctrl+K and asks My notes to focus its search", async () => {
    render(<Workspace user={user} />);
    await act(async () => undefined);
    await act(async () => workspaceState.set({ openNote: "n1", unsavedEdits: false }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("My notes");
    const before = workspaceState.get().searchFocus;
    await act(async () => fireEvent.keyDown(window, { key: "k", ctrlKey: true }));
    expect(workspaceState.get()).toMatchObject({ openNote: null, searchFocus: before + 1 });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("My notes");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Home" })));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Home");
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
});
