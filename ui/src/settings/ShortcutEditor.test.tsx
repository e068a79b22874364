import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { ShortcutEditor } from "./ShortcutEditor";

const invoke = vi.fn(async () => null);
beforeEach(() => {
  invoke.mockClear();
  window.__QUILLHARBOR__ = { invoke, listen: vi.fn() };
});

const binding = { id: "transcribe", name: "Transcribe", description: "", default_binding: "ctrl+space", current_binding: "ctrl+space" };

describe("ShortcutEditor", () => {
  it("records a combination while the shortcut is suspended, then resumes it", async () => {
    const update = vi.fn(async () => true);
    render(<ShortcutEditor binding={binding} updateBinding={update} platform="linux" />);
    fireEvent.click(screen.getByRole("button", { name: "Change recording shortcut ctrl+space" }));
    expect(invoke).toHaveBeenCalledWith("suspend_binding", { id: "transcribe" });
    expect(screen.getByRole("status").textContent).toBe("Press keys...");
    fireEvent.keyDown(window, { code: "AltLeft", key: "Alt" });
    fireEvent.keyDown(window, { code: "KeyR", key: "r" });
    fireEvent.keyUp(window, { code: "KeyR", key: "r" });
    expect(screen.getByRole("status").textContent).toBe("alt+r");
    fireEvent.keyUp(window, { code: "AltLeft", key: "Alt" });
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("resume_binding", { id: "transcribe" }));
    expect(update).toHaveBeenCalledWith("transcribe", "alt+r");
  });

  it("leaving the row in the middle of a capture resumes the shortcut", async () => {
    const update = vi.fn(async () => true);
    const { unmount } = render(<ShortcutEditor binding={binding} updateBinding={update} platform="linux" />);
    fireEvent.click(screen.getByRole("button", { name: /^Change recording shortcut/ }));
    fireEvent.keyDown(window, { code: "ControlLeft", key: "Control" });
    unmount();
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("resume_binding", { id: "transcribe" }));
    expect(update).not.toHaveBeenCalled();
  });

  it("escape keeps the previous shortcut", async () => {
    const update = vi.fn(async () => true);
    render(<ShortcutEditor binding={binding} updateBinding={update} platform="linux" />);
    fireEvent.click(screen.getByRole("button", { name: /^Change recording shortcut/ }));
    fireEvent.keyDown(window, { code: "Escape", key: "Escape" });
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("resume_binding", { id: "transcribe" }));
    expect(update).toHaveBeenCalledWith("transcribe", "ctrl+space");
  });

  it("keys being captured do not reach the page-wide keys", async () => {
    const pageWide = vi.fn();
    window.addEventListener("keydown", pageWide);
    const update = vi.fn(async () => true);
    render(<ShortcutEditor binding={binding} updateBinding={update} platform="linux" />);
    fireEvent.click(screen.getByRole("button", { name: /^Change recording shortcut/ }));
    fireEvent.keyDown(document.body, { code: "ControlLeft", key: "Control", ctrlKey: true });
    fireEvent.keyDown(document.body, { code: "KeyK", key: "k", ctrlKey: true });
    fireEvent.keyUp(document.body, { code: "KeyK", key: "k", ctrlKey: true });
    fireEvent.keyUp(document.body, { code: "ControlLeft", key: "Control" });
    await waitFor(() => expect(update).toHaveBeenCalledWith("transcribe", "ctrl+k"));
    expect(pageWide).not.toHaveBeenCalled();
    window.removeEventListener("keydown", pageWide);
  });
});
