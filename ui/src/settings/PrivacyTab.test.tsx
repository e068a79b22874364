import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

const h = vi.hoisted(() => ({ cancelGeneration: vi.fn() }));
vi.mock("../notes/page_pipeline", () => ({ scribe: { cancelGeneration: h.cancelGeneration } }));
vi.mock("../stores/page_stores", async () => {
  const { createStore } = await import("../lib/store");
  const store = createStore({ settings: { privacy_mode_enabled: false } as Record<string, unknown>, isUpdating: {} as Record<string, boolean> });
  return {
    settings: {
      store,
      updateSetting: vi.fn(async (key: string, value: unknown) => store.set({ settings: { ...store.get().settings, [key]: value } })),
    },
  };
});

import { installFakeBridge } from "../test/fake_bridge";
import { settings } from "../stores/page_stores";
import { PrivacyTab } from "./PrivacyTab";

let bridge: ReturnType<typeof installFakeBridge>;
beforeEach(() => {
  bridge = installFakeBridge({ get_offline_password_status: { is_set: false, is_unlocked: false } });
  settings.store.set({ settings: { privacy_mode_enabled: false }, isUpdating: {} });
  h.cancelGeneration.mockClear();
});

const availability = () => document.querySelector("[data-row='Offline AI Processing'] .availability");

describe("PrivacyTab", () => {
  it.each([
    ["the core's reason", { is_privacy_mode_available: false, get_uzu_status: { success: true, status: { error: "Local AI needs Apple silicon." } } }, false, "status", "Local AI needs Apple silicon."],
    ["the sentence about privacy mode too", { is_privacy_mode_available: false, get_uzu_status: { success: true, status: {} } }, true, "status", "Privacy mode is enabled."],
    ["the failed probe with a retry", { is_privacy_mode_available: new Error("no") }, false, "alert", "Could not check local AI availability. Try again."],
  ])("unavailable local AI shows %s", async (_, answers, privacy, role, text) => {
    Object.assign(bridge.answers, answers);
    settings.store.set({ settings: { privacy_mode_enabled: privacy } });
    render(<PrivacyTab />);
    expect(availability()?.textContent).toContain("Checking local AI availability…");
    await act(async () => undefined);
    expect(availability()?.getAttribute("role")).toBe(role);
    expect(availability()?.textContent).toContain(text);
    expect(screen.queryByRole("switch", { name: "Offline AI Processing" })).toBeNull();
    if (role === "alert") {
      bridge.answers.is_privacy_mode_available = true;
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Try again" })));
      expect(screen.getByRole("switch", { name: "Offline AI Processing" })).toBeTruthy();
    }
  });

  it("available local AI: the switch cancels a generation in progress before storing privacy mode", async () => {
    bridge.answers.is_privacy_mode_available = true;
    bridge.answers.get_model_info = null;
    render(<PrivacyTab />);
    await act(async () => undefined);
    const toggle = screen.getByRole("switch", { name: "Offline AI Processing" });
    expect(screen.queryByText("Offline AI Model")).toBeNull();
    await act(async () => fireEvent.click(toggle));
    expect(h.cancelGeneration).toHaveBeenCalled();
    expect(h.cancelGeneration.mock.invocationCallOrder[0]).toBeLessThan(vi.mocked(settings.updateSetting).mock.invocationCallOrder.at(-1)!);
    expect(settings.updateSetting).toHaveBeenLastCalledWith("privacy_mode_enabled", true);
    expect(screen.getByText("Offline AI Model")).toBeTruthy();
  });

  it("always shows the offline password row and the privacy text", async () => {
    bridge.answers.is_privacy_mode_available = false;
    render(<PrivacyTab />);
    await act(async () => undefined);
    expect(screen.getByRole("button", { name: "Set Up Password" })).toBeTruthy();
    expect(screen.getByText("Your Data Stays Private")).toBeTruthy();
    expect(document.body.textContent).toContain('You can enable Offline AI Processing above under "Offline AI Setup".');
  });
});
