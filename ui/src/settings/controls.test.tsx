import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { WorkspaceDialog } from "../main/shell/WorkspaceDialog";
import { SelectMenu, SettingRow } from "./controls";

const options = [
  { value: "usb", label: "USB Mic" },
  { value: "head", label: "Headset" },
];

describe("SelectMenu names", () => {
  it.each([
    ["inside a settings row: the row's title, then the choice", "Microphone", undefined, "usb", "Microphone USB Mic"],
    ["with its own label", "Microphone", "Recording template", "head", "Recording template Headset"],
    ["with no choice: the placeholder", "Microphone", undefined, "gone", "Microphone Select an option..."],
  ])("%s", (_, title, label, selected, name) => {
    render(
      <SettingRow title={title} description="Select your preferred microphone device">
        <SelectMenu options={options} selectedValue={selected} onSelect={() => undefined} label={label} />
      </SettingRow>,
    );
    const trigger = screen.getByRole("button", { name });
    expect(trigger.getAttribute("aria-haspopup")).toBe("listbox");
    expect(screen.getByText("Select your preferred microphone device").id).toBe(trigger.getAttribute("aria-describedby"));
  });
});

describe("SelectMenu open list", () => {
  const rect = (left: number, top: number) => ({ left, top, right: left + 200, bottom: top + 30, width: 200, height: 30, x: left, y: top, toJSON: () => ({}) });

  it("follows its button when the window changes size", () => {
    render(<SelectMenu options={options} selectedValue="usb" onSelect={() => undefined} label="Microphone" />);
    const trigger = screen.getByRole("button", { name: "Microphone USB Mic" });
    trigger.getBoundingClientRect = () => rect(600, 100) as DOMRect;
    fireEvent.click(trigger);
    const list = screen.getByRole("listbox").parentElement as HTMLElement;
    expect(list.style.left).toBe("600px");
    // The window shrinks: the layout moves the button to the left.
    trigger.getBoundingClientRect = () => rect(300, 80) as DOMRect;
    act(() => void window.dispatchEvent(new Event("resize")));
    expect(list.style.left).toBe("300px");
    expect(list.style.top).toBe(`${80 + 30 + 6}px`);
  });

  it.each([
    ["no options at all", [], "No options available"],
    ["a search that matches nothing", options, "No matches for “zzz”"],
  ])("with %s shows a message and no empty list box", (_, given, message) => {
    render(<SelectMenu options={given} selectedValue="" onSelect={() => undefined} label="Recording template" searchable />);
    fireEvent.click(screen.getByRole("button", { name: /Recording template/ }));
    if (given.length) fireEvent.change(screen.getByRole("searchbox"), { target: { value: "zzz" } });
    expect(screen.getByText(message)).toBeTruthy();
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("in a dialog, Escape in the search box closes the list and leaves the dialog open", () => {
    const onClose = vi.fn();
    render(
      <WorkspaceDialog label="Smart Push to EMR" onClose={onClose}>
        <SelectMenu options={options} selectedValue="usb" onSelect={() => undefined} label="Microphone" searchable />
      </WorkspaceDialog>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Microphone USB Mic" }));
    fireEvent.keyDown(screen.getByRole("searchbox"), { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Microphone USB Mic" }));
  });
});
