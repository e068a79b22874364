import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { WorkspaceDialog } from "./WorkspaceDialog";

function Host({ onClose }: { onClose: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Open
      </button>
      {open && (
        <WorkspaceDialog
          label="Set up Quillharbor"
          onClose={() => {
            onClose();
            setOpen(false);
          }}
        >
          <button type="button">First</button>
          <button type="button" disabled>
            Off
          </button>
          <select aria-label="Microphone">
            <option>Default</option>
          </select>
          <button type="button">Last</button>
        </WorkspaceDialog>
      )}
    </>
  );
}

describe("WorkspaceDialog", () => {
  it("takes the focus, cycles Tab among its enabled controls and gives the focus back on Escape", () => {
    const onClose = vi.fn();
    render(<Host onClose={onClose} />);
    const opener = screen.getByRole("button", { name: "Open" });
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole("dialog", { name: "Set up Quillharbor" });
    expect(document.activeElement).toBe(dialog);
    expect(dialog.getAttribute("aria-modal")).toBe("true");

    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(document.activeElement?.textContent).toBe("First");
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(document.activeElement).toBe(screen.getByLabelText("Microphone"));
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(document.activeElement?.textContent).toBe("Last");
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(document.activeElement?.textContent).toBe("First");
    fireEvent.keyDown(dialog, { key: "Tab", shiftKey: true });
    expect(document.activeElement?.textContent).toBe("Last");

    // Escape inside a drop-down list belongs to the list.
    fireEvent.keyDown(screen.getByLabelText("Microphone"), { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  // Escape closes the dialog wherever the focus is inside it, and also when the control that had
  // it was disabled or removed and the focus fell to the page body; the focus goes back to the
  // control that opened the dialog.
  it.each([
    ["a button inside", () => screen.getByRole("button", { name: "First" })],
    ["the last button inside", () => screen.getByRole("button", { name: "Last" })],
    ["the page body, after the focused control went away", () => document.body],
  ])("closes on Escape from %s", (_, target) => {
    const onClose = vi.fn();
    render(<Host onClose={onClose} />);
    const opener = screen.getByRole("button", { name: "Open" });
    opener.focus();
    fireEvent.click(opener);
    const from = target();
    if (from === document.body) (document.activeElement as HTMLElement).blur();
    else from.focus();
    fireEvent.keyDown(from, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("with the focus on the page body, Tab comes back inside and Escape closes only the topmost dialog", () => {
    const outer = vi.fn();
    const inner = vi.fn();
    render(
      <WorkspaceDialog label="Outer" onClose={outer}>
        <button type="button">Outer button</button>
        <WorkspaceDialog label="Inner" onClose={inner}>
          <button type="button">Inner button</button>
        </WorkspaceDialog>
      </WorkspaceDialog>,
    );
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: "Tab" });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Inner button" }));
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(inner).toHaveBeenCalledTimes(1);
    expect(outer).not.toHaveBeenCalled();
  });

  it("takes the focus back when a control inside loses it to the page body", async () => {
    render(<Host onClose={() => undefined} />);
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    const first = screen.getByRole("button", { name: "First" });
    first.focus();
    first.blur();
    await Promise.resolve();
    expect(document.activeElement).toBe(screen.getByRole("dialog", { name: "Set up Quillharbor" }));
  });
});
