import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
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
