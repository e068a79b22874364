import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

const { updateSetting } = vi.hoisted(() => ({ updateSetting: vi.fn(async (..._args: unknown[]) => undefined) }));
vi.mock("../stores/account", async () => {
  const { createStore } = await import("../lib/store");
  return { auth: { store: createStore({ user: { uid: "u1", email: "jane@x.example" } }), logout: vi.fn(async () => undefined) } };
});
vi.mock("../notes/page_pipeline", async () => {
  const { createStore } = await import("../lib/store");
  return {
    templates: { store: createStore({ userPrompts: [], defaultPrompts: [], publicPrompts: [], loading: false, error: null }) },
    scribe: { cancelGeneration: vi.fn() },
  };
});
vi.mock("../stores/page_stores", async () => {
  const { createStore } = await import("../lib/store");
  const settingsStore = createStore({
    settings: { debug_mode: false, ai_scribe_enabled: false, dictation_mode: "odd", custom_words: [] } as Record<string, unknown>,
    isLoading: false,
    isUpdating: {},
    audioDevices: [{ index: "default", name: "Default", is_default: true }],
  });
  return {
    companion: { store: createStore({ snapshot: null, error: null, pending: false }), send: vi.fn(async () => true) },
    settings: {
      store: settingsStore,
      updateSetting,
      getSetting: (k: string) => settingsStore.get().settings[k],
      refreshAudioDevices: vi.fn(),
      resetSetting: vi.fn(),
    },
  };
});

import { companion, settings } from "../stores/page_stores";
import { SettingsPage } from "./SettingsPage";

beforeEach(() => {
  updateSetting.mockClear();
  window.__QUILLHARBOR__ = { invoke: vi.fn(async () => null), listen: vi.fn(async () => () => undefined) };
});

const tabNames = () => screen.getAllByRole("tab").map((t) => t.textContent);

describe("SettingsPage", () => {
  it("has no Debug tab without debug mode, and one with it", async () => {
    render(<SettingsPage onOpenSetup={() => undefined} />);
    expect(tabNames()).toEqual(["Recording & notes", "Privacy & storage", "Appearance", "Account", "Advanced"]);
    act(() => settings.store.set({ settings: { ...settings.store.get().settings, debug_mode: true } }));
    expect(tabNames().at(-1)).toBe("Debug");
    act(() => settings.store.set({ settings: { ...settings.store.get().settings, debug_mode: false } }));
  });

  it("moves between tabs with the arrow keys, only the selected one in the tab order", () => {
    render(<SettingsPage onOpenSetup={() => undefined} />);
    const first = screen.getByRole("tab", { name: "Recording & notes" });
    fireEvent.keyDown(first, { key: "ArrowLeft" });
    const last = screen.getByRole("tab", { name: "Advanced" });
    expect(last.getAttribute("aria-selected")).toBe("true");
    expect(document.activeElement).toBe(last);
    expect(screen.getAllByRole("tab").filter((t) => t.tabIndex === 0)).toEqual([last]);
  });

  it("during a visit the recording tab is disabled with the note; Appearance stays usable", () => {
    act(() => companion.store.set({ snapshot: { phase: "recording", operationId: "op" } as never }));
    render(<SettingsPage onOpenSetup={() => undefined} />);
    expect(screen.getByText("Finish this visit to change recording settings. Pausing keeps the same visit open.")).toBeTruthy();
    expect((document.querySelector("fieldset") as HTMLFieldSetElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("tab", { name: "Appearance" }));
    expect(screen.queryByText(/Finish this visit/)).toBeNull();
    expect((document.querySelector("fieldset") as HTMLFieldSetElement).disabled).toBe(false);
    act(() => companion.store.set({ snapshot: null }));
  });

  it("during a visit the Account tab says why Sign out is unavailable, and not after it", () => {
    act(() => companion.store.set({ snapshot: { phase: "recording", operationId: "op" } as never }));
    render(<SettingsPage onOpenSetup={() => undefined} />);
    fireEvent.click(screen.getByRole("tab", { name: "Account" }));
    expect(screen.getByText("Finish the current visit before signing out.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Sign out" }) as HTMLButtonElement).disabled).toBe(true);
    act(() => companion.store.set({ snapshot: null }));
    expect(screen.queryByText("Finish the current visit before signing out.")).toBeNull();
    expect(screen.getByText("Sign out of this account on this device.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Sign out" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("with Dictation on shows delivery and cleanup; an unknown style selects nothing and reads as Smart", () => {
    render(<SettingsPage onOpenSetup={() => undefined} />);
    expect(screen.getByRole("radiogroup", { name: "Dictation delivery mode" })).toBeTruthy();
    const styles = screen.getByRole("radiogroup", { name: "Dictation cleanup style" });
    expect(styles.querySelectorAll("[aria-checked=true]").length).toBe(0);
    expect(screen.getByText(/Removes fillers, applies "scratch that"/)).toBeTruthy();
    expect(screen.queryByText("AI Note Template")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /AI Scribe/ }));
    expect(updateSetting).toHaveBeenCalledWith("ai_scribe_enabled", true);
  });

  it("the Privacy tab turns the local notes key file on and off through the store", () => {
    render(<SettingsPage onOpenSetup={() => undefined} />);
    fireEvent.click(screen.getByRole("tab", { name: "Privacy & storage" }));
    const toggle = screen.getByRole("switch", { name: "Keep the local notes key in a file" }) as HTMLInputElement;
    expect(toggle.checked).toBe(false);
    fireEvent.click(toggle);
    expect(updateSetting).toHaveBeenCalledWith("notes_key_file_enabled", true);
  });

  it("adds dictionary words through the store", () => {
    render(<SettingsPage onOpenSetup={() => undefined} />);
    const box = screen.getAllByRole("textbox", { name: "Add a custom word" })[0];
    fireEvent.change(box, { target: { value: "a, A, b/c" } });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(updateSetting).toHaveBeenCalledWith("custom_words", ["a"]);
  });

  // "Manage account" always answers: the browser opened, or where to go when it did not.
  it.each([
    ["the browser opens", async () => null, "status", /^Opened .+ in your browser\.$/],
    ["the browser cannot open", async () => Promise.reject("no browser"), "alert", /^Couldn’t open your browser\. Please visit .+\.$/],
  ])("Manage account says so when %s", async (_, answer, role, text) => {
    const invoke = vi.fn(answer);
    window.__QUILLHARBOR__ = { invoke, listen: vi.fn(async () => () => undefined) };
    render(<SettingsPage onOpenSetup={() => undefined} />);
    fireEvent.click(screen.getByRole("tab", { name: "Account" }));
    fireEvent.click(await screen.findByRole("button", { name: /Manage account/ }));
    expect(invoke).toHaveBeenCalledWith("plugin:opener|open_url", expect.objectContaining({ url: expect.any(String) }));
    const said = await screen.findByRole(role, {}, { timeout: 3000 });
    expect(said.textContent).toMatch(text);
  });
});
