import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { CHECK_FAILED, UpdateControl } from "./UpdateControl";

const invoke = vi.fn();
const handlers = new Map<string, (m: { event: string; payload: unknown }) => void>();
beforeEach(() => {
  invoke.mockReset();
  handlers.clear();
  window.__QUILLHARBOR__ = {
    invoke,
    listen: vi.fn(async (event: string, handler: (m: { event: string; payload: unknown }) => void) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    }),
  };
});

const update = { version: "0.7.0", currentVersion: "0.6.1", date: null, body: null };

describe("UpdateControl", () => {
  it("a quiet check finds nothing and offers a check", async () => {
    invoke.mockResolvedValue(null);
    render(<UpdateControl />);
    expect(await screen.findByRole("button", { name: "Check for updates" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText("Up to date")).toBeTruthy();
  });

  it("downloads with progress and, with nothing installed, says so and never restarts", async () => {
    const message = "Quillharbor 0.7.0 was downloaded and verified, but this copy cannot install it.";
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === "plugin:updater|check") return update;
      if (cmd !== "plugin:updater|download_and_install") return null;
      const progress = handlers.get("updater-progress")!;
      act(() => progress({ event: "updater-progress", payload: { event: "Started", data: { contentLength: 100 } } }));
      act(() => progress({ event: "updater-progress", payload: { event: "Progress", data: { chunkLength: 7 } } }));
      expect(document.querySelector(".update-control span")?.textContent).toBe("Downloading...   7%");
      return { installed: false, path: "/data/updates/quillharbor-0.7.0-x.AppImage", message };
    });
    render(<UpdateControl />);
    fireEvent.click(await screen.findByRole("button", { name: "Update available" }));
    expect((await screen.findByRole("status")).textContent).toBe(message);
    expect(invoke).not.toHaveBeenCalledWith("restart_current_app", expect.anything());
  });

  it("restarts after an install that happened", async () => {
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === "plugin:updater|check") return update;
      if (cmd === "plugin:updater|download_and_install") return { installed: true, path: "/x", message: null };
      return null;
    });
    render(<UpdateControl />);
    fireEvent.click(await screen.findByRole("button", { name: "Update available" }));
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("restart_current_app", { resumeSetup: false }));
  });

  it("says when the signature is refused", async () => {
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === "plugin:updater|check") return update;
      throw "The signature verification failed";
    });
    render(<UpdateControl />);
    fireEvent.click(await screen.findByRole("button", { name: "Update available" }));
    expect((await screen.findByRole("alert")).textContent).toBe("The signature verification failed");
  });

  it("holds the install back while a visit is active", async () => {
    invoke.mockImplementation(async (cmd: string) => (cmd === "plugin:updater|check" ? update : null));
    const { rerender } = render(<UpdateControl visitActive />);
    const button = (await screen.findByRole("button", { name: "Update available" })) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.title).toBe("Finish the current visit before installing the update");
    fireEvent.click(button);
    expect(invoke).not.toHaveBeenCalledWith("plugin:updater|download_and_install", expect.anything());
    rerender(<UpdateControl visitActive={false} />);
    expect((screen.getByRole("button", { name: "Update available" }) as HTMLButtonElement).disabled).toBe(false);
  });

  // A check the user asks for always answers: up to date, an update, or why it failed; from the
  // button or from the tray's menu.
  it.each([
    ["the button, nothing new", "button", async () => null, "Up to date"],
    ["the button, no connection", "button", async () => Promise.reject("network unreachable"), CHECK_FAILED],
    ["the tray, nothing new", "tray", async () => null, "Up to date"],
    ["the tray, no connection", "tray", async () => Promise.reject("network unreachable"), CHECK_FAILED],
    ["the tray, an update", "tray", async () => update, "Update available"],
  ])("a check asked for from %s says so", async (_, from, answer, shown) => {
    invoke.mockResolvedValue(null);
    render(<UpdateControl />);
    await screen.findByRole("button", { name: "Check for updates" });
    invoke.mockImplementation(answer);
    if (from === "button") fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    else act(() => handlers.get("check-for-updates")!({ event: "check-for-updates", payload: null }));
    expect(await screen.findByText(shown)).toBeTruthy();
  });

  it("a quiet check that fails leaves the control as it was", async () => {
    invoke.mockRejectedValue("network unreachable");
    render(<UpdateControl />);
    expect(await screen.findByRole("button", { name: "Check for updates" })).toBeTruthy();
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("plugin:updater|check", expect.anything()));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
