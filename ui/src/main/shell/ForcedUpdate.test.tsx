import { act, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { ForcedUpdate } from "./ForcedUpdate";

const requirement = {
  minVersion: "0.7.0",
  forceUpdate: true as const,
  criticalUpdate: true as const,
  message: "Please update to version 0.7.0 to continue using Quillharbor.",
};

let progress: ((m: { event: string; payload: unknown }) => void) | null = null;
let finishDownload: () => void = () => undefined;
const invoke = vi.fn();
beforeEach(() => {
  progress = null;
  invoke.mockReset();
  window.__QUILLHARBOR__ = {
    invoke,
    listen: vi.fn(async (_event: string, handler: (m: { event: string; payload: unknown }) => void) => {
      progress = handler;
      return () => (progress = null);
    }),
  };
});

describe("ForcedUpdate", () => {
  it("starts by itself, shows the download's progress and reports a restart that did not happen", async () => {
    invoke.mockImplementation((command: string) => {
      if (command === "plugin:updater|check") return Promise.resolve({ version: "0.7.0" });
      if (command === "plugin:updater|download_and_install") return new Promise((r) => (finishDownload = () => r({ installed: true, path: "/x", message: null })));
      return Promise.resolve(null);
    });
    render(<ForcedUpdate requirement={requirement} />);
    expect(screen.getByText(requirement.message)).toBeTruthy();
    await act(async () => undefined);
    expect(screen.getByRole("button").textContent).toBe("Downloading Update...");
    await act(async () => progress?.({ event: "updater-progress", payload: { event: "Started", data: { contentLength: 200 } } }));
    expect(screen.getByText("Preparing...")).toBeTruthy();
    await act(async () => progress?.({ event: "updater-progress", payload: { event: "Progress", data: { chunkLength: 50 } } }));
    expect(screen.getByText("Downloading...")).toBeTruthy();
    expect(screen.getByText("25%")).toBeTruthy();
    await act(async () => progress?.({ event: "updater-progress", payload: { event: "Progress", data: { chunkLength: 150 } } }));
    expect(screen.getByRole("button").textContent).toBe("Installing Update...");
    await act(async () => finishDownload());
    expect(invoke).toHaveBeenCalledWith("restart_current_app", { resumeSetup: false });
    expect(screen.getByText("Update completed but failed to restart. Please restart manually.")).toBeTruthy();
    expect(screen.getByRole("button").textContent).toBe("Retry Update");
  });

  it("offers no restart after an install that did not happen", async () => {
    const message = "Quillharbor 0.7.0 was downloaded and verified, but this copy cannot install it.";
    invoke.mockImplementation((command: string) => {
      if (command === "plugin:updater|check") return Promise.resolve({ version: "0.7.0" });
      if (command === "plugin:updater|download_and_install") return Promise.resolve({ installed: false, path: "/x", message });
      return Promise.resolve(null);
    });
    render(<ForcedUpdate requirement={requirement} />);
    await act(async () => undefined);
    expect(screen.getByRole("status").textContent).toBe(message);
    expect(invoke).not.toHaveBeenCalledWith("restart_current_app", expect.anything());
    expect(screen.queryByText("The app will restart automatically after the update is installed.")).toBeNull();
    expect(screen.queryByText("Update completed but failed to restart. Please restart manually.")).toBeNull();
    expect(screen.getByRole("button").textContent).toBe("Download Again");
  });

  it("counts no available update as a failed download", async () => {
    invoke.mockResolvedValue(null);
    render(<ForcedUpdate requirement={requirement} />);
    await act(async () => undefined);
    expect(screen.getByText("Failed to download update. Please check your internet connection and try again.")).toBeTruthy();
    expect(invoke).not.toHaveBeenCalledWith("plugin:updater|download_and_install", expect.anything());
  });

  it("waits for an active visit to end before it starts", async () => {
    let phase = "recording";
    invoke.mockImplementation((command: string) => {
      if (command === "get_companion_snapshot") return Promise.resolve({ phase, operationId: phase === "idle" ? null : "op-1", settings: {} });
      if (command === "plugin:updater|check") return Promise.resolve(null);
      return Promise.resolve(null);
    });
    render(<ForcedUpdate requirement={requirement} />);
    await act(async () => undefined);
    expect(screen.getByText("Finish the current visit before installing the update.")).toBeTruthy();
    expect((screen.getByRole("button") as HTMLButtonElement).disabled).toBe(true);
    expect(invoke).not.toHaveBeenCalledWith("plugin:updater|check", expect.anything());
    phase = "idle";
    const { companion } = await import("../../stores/page_stores");
    await act(async () => {
      await companion.refresh();
    });
    expect(invoke).toHaveBeenCalledWith("plugin:updater|check", expect.anything());
  });
});
