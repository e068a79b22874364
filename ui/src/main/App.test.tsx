import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

const h = vi.hoisted(() => ({ requirement: null as unknown }));
vi.mock("../stores/account", async () => {
  const { createStore } = await import("../lib/store");
  const store = createStore({
    user: null as unknown,
    restoredUser: null,
    isLoading: true,
    isAuthenticated: false,
    error: null,
    initializationError: null as string | null,
    pendingMfa: null,
  });
  return { auth: { store, initialize: vi.fn(), retryInitialization: vi.fn() }, setUserDocumentCloser: vi.fn() };
});
vi.mock("../stores/page_stores", async () => {
  const { createStore } = await import("../lib/store");
  const store = createStore({ settings: {} as Record<string, unknown>, isUpdating: {} });
  const updateSetting = vi.fn(async (k: string, v: unknown) => store.set({ settings: { ...store.get().settings, [k]: v } }));
  return { settings: { store, initialize: vi.fn(), updateSetting, getSetting: (k: string) => store.get().settings[k] } };
});
vi.mock("../notes/page_pipeline", () => ({ mountTranscriptHandlers: () => () => undefined, scribe: { cancelGeneration: vi.fn() } }));
vi.mock("../cloud/database/shared", () => ({ cloudDatabase: () => ({ watchDoc: () => () => undefined }) }));
vi.mock("./shell/version", () => ({ checkVersionRequirements: async () => h.requirement }));
vi.mock("./shell/Workspace", () => ({ Workspace: () => <div className="workspace">workspace</div> }));
vi.mock("./shell/ForcedUpdate", () => ({ ForcedUpdate: () => <div>A fresh start is ready.</div> }));

import { auth } from "../stores/account";
import { settings } from "../stores/page_stores";
import { App } from "./App";

const user = { uid: "u1", email: "a@b.example", displayName: null, getIdToken: async () => "t" };
const handlers = new Map<string, (m: { event: string; payload: unknown }) => void>();

beforeEach(() => {
  h.requirement = null;
  handlers.clear();
  auth.store.set({ user: null, isLoading: true, initializationError: null });
  settings.store.set({ settings: {} });
  window.__QUILLHARBOR__ = {
    invoke: vi.fn(async () => ({ version: "0.6.1", buildId: "b" })),
    listen: vi.fn(async (event: string, handler: (m: { event: string; payload: unknown }) => void) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    }),
  };
});

describe("App", () => {
  it("shows the start-up screen while connecting, then the workspace of the accepted user", async () => {
    render(<App />);
    await act(async () => undefined);
    expect(screen.getByRole("status").textContent).toContain("Connecting your account…");
    await act(async () => auth.store.set({ user, isLoading: false }));
    expect(screen.getByText("workspace")).toBeTruthy();
  });

  it("puts the forced update before everything", async () => {
    h.requirement = { minVersion: "9.0.0", forceUpdate: true, criticalUpdate: true, message: "m" };
    auth.store.set({ user, isLoading: false });
    render(<App />);
    await act(async () => undefined);
    expect(screen.getByText("A fresh start is ready.")).toBeTruthy();
    expect(screen.queryByText("workspace")).toBeNull();
  });

  it("toggles debug mode with Ctrl+Shift+D and says so", async () => {
    auth.store.set({ user, isLoading: false });
    render(<App />);
    await act(async () => undefined);
    await act(async () => fireEvent.keyDown(window, { key: "D", ctrlKey: true, shiftKey: true }));
    expect(settings.updateSetting).toHaveBeenCalledWith("debug_mode", true);
    expect(await screen.findByText("Debug mode is on")).toBeTruthy();
    await act(async () => fireEvent.keyDown(window, { key: "d", metaKey: true, shiftKey: true }));
    expect(settings.updateSetting).toHaveBeenLastCalledWith("debug_mode", false);
    expect(await screen.findByText("Debug mode is off")).toBeTruthy();
  });

  it("says so when the connection to the application closes, and keeps the page", async () => {
    auth.store.set({ user, isLoading: false });
    render(<App />);
    await act(async () => undefined);
    expect(screen.queryByRole("alert")).toBeNull();
    await act(async () => handlers.get("bridge-closed")?.({ event: "bridge-closed", payload: null }));
    expect(screen.getByRole("alert").textContent).toContain(
      "The connection to the application was closed. Start Quillharbor again, then reload this page.",
    );
    expect(screen.getByRole("button", { name: "Reload" })).toBeTruthy();
    expect(screen.getByText("workspace")).toBeTruthy();
  });

  it.each([
    [{ overlay_position: "none" }, true],
    [{ overlay_position: "bottom" }, false],
    [{}, false],
  ])("with %j the in-window indicator shows: %s", async (stored, shown) => {
    settings.store.set({ settings: stored });
    auth.store.set({ user, isLoading: false });
    render(<App />);
    await act(async () => undefined);
    await act(async () => handlers.get("overlay-state-changed")?.({ event: "overlay-state-changed", payload: "transcribing" }));
    expect(screen.queryByText("Transcribing...") !== null).toBe(shown);
  });
});
