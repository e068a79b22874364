import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { CompanionSnapshot } from "../stores/companion_store";
import { installFakeBridge } from "../test/fake_bridge";
import { barHeights, displayLevel, levelOfEvent, useAudioLevel } from "./level";
import { LevelMeter } from "./LevelMeter";
import { LiveTranscript } from "./LiveTranscript";
import { deviceChoices, listEntries, listPlacement, triggerText, triggerTooltip, type MenuInputs } from "./microphone";
import { MicrophoneMenu } from "./MicrophoneMenu";
import { ModeSwitch } from "./ModeSwitch";
import { formatElapsed, RecordingTimer } from "./timer";

afterEach(() => {
  vi.useRealTimers();
});

describe("level meter", () => {
  it.each<[unknown, boolean, number[]]>([
    [0.015, true, [3, 3, 3]],
    [1, true, [22.44, 30, 26.22]],
    [5, true, [22.44, 30, 26.22]],
    [1, false, [3, 3, 3]],
    [Number.NaN, true, [3, 3, 3]],
    ["0.5", true, [3, 3, 3]],
  ])("level %s while recording %s gives bars %j", (level, recording, heights) => {
    barHeights(level, recording).forEach((h, i) => expect(h).toBeCloseTo(heights[i], 2));
  });

  it("lifts quiet speech", () => {
    expect(displayLevel(0.2, true)).toBeCloseTo(((0.2 - 0.015) / 0.985) ** 0.6, 6);
  });

  it.each<[unknown, number]>([
    [[], 0],
    [[0.2, Number.NaN, 0.4], 0.4],
    [[3], 1],
    [[-1], 0],
    ["loud", 0],
  ])("an event's levels %j give %s", (levels, level) => {
    expect(levelOfEvent(levels)).toBe(level);
  });

  it("is grey at rest and coloured while recording, at once when not recording", () => {
    const { container, rerender } = render(<LevelMeter level={1} recording={true} />);
    const meter = container.querySelector(".level-meter")!;
    expect(meter.getAttribute("data-recording")).toBe("true");
    expect([...meter.children].map((b) => b.getAttribute("data-height"))).toEqual(["22.44", "30.00", "26.22"]);
    expect((meter.children[0] as HTMLElement).style.transitionDuration).toBe("55ms");
    rerender(<LevelMeter level={0.3} recording={true} />);
    expect((meter.children[0] as HTMLElement).style.transitionDuration).toBe("170ms");
    rerender(<LevelMeter level={1} recording={false} />);
    expect(meter.getAttribute("data-recording")).toBe("false");
    expect((meter.children[0] as HTMLElement).style.transitionDuration).toBe("0ms");
  });
});

describe("audio-level hook", () => {
  it("follows its operation's events only and falls back to 0 after 300 ms", async () => {
    vi.useFakeTimers();
    const bridge = installFakeBridge();
    const { result, rerender } = renderHook(({ active, op }) => useAudioLevel(active, op), {
      initialProps: { active: true, op: "op-1" },
    });
    await act(async () => undefined);
    act(() => bridge.emit("mic-level", { operationId: "op-2", levels: [0.9] }));
    expect(result.current).toBe(0);
    act(() => bridge.emit("mic-level", { operationId: "op-1", source: "microphone", sequence: 3, levels: [0.1, 0.6] }));
    expect(result.current).toBe(0.6);
    act(() => vi.advanceTimersByTime(299));
    expect(result.current).toBe(0.6);
    act(() => vi.advanceTimersByTime(1));
    expect(result.current).toBe(0);
    act(() => bridge.emit("mic-level", { operationId: "op-1", levels: [0.5] }));
    rerender({ active: true, op: "op-3" });
    expect(result.current).toBe(0);
    rerender({ active: false, op: "op-3" });
    await act(async () => undefined);
    expect(bridge.listening("mic-level")).toBe(0);
  });

  it("with a preview id listens to the preview's levels", async () => {
    const bridge = installFakeBridge();
    const { result } = renderHook(() => useAudioLevel(true, null, "preview-7"));
    await act(async () => undefined);
    act(() => bridge.emit("mic-preview-level", { previewId: "preview-7", levels: [0.25] }));
    expect(result.current).toBe(0.25);
  });
});

describe("recording timer", () => {
  it.each<[unknown, string]>([
    [0, "00:00"],
    [59, "00:59"],
    [61.9, "01:01"],
    [3600, "60:00"],
    [-3, "00:00"],
    [undefined, "00:00"],
  ])("%s seconds read %s", (seconds, text) => {
    expect(formatElapsed(seconds)).toBe(text);
  });

  it("moves on with the core's timer ticks between snapshots", async () => {
    const bridge = installFakeBridge();
    const { rerender } = render(<RecordingTimer elapsed={5} live={true} />);
    await act(async () => undefined);
    expect(screen.getByLabelText("Recording duration").textContent).toBe("00:05");
    act(() => bridge.emit("recording-timer", { elapsed: 7, formatted: "00:07", sessionId: "s" }));
    expect(screen.getByLabelText("Recording duration").textContent).toBe("00:07");
    rerender(<RecordingTimer elapsed={8} live={true} />);
    expect(screen.getByLabelText("Recording duration").textContent).toBe("00:08");
    rerender(<RecordingTimer elapsed={8} live={false} />);
    act(() => bridge.emit("recording-timer", { elapsed: 30 }));
    expect(screen.getByLabelText("Recording duration").textContent).toBe("00:08");
  });
});

describe("mode switch", () => {
  it.each([
    [false, "Recording mode"],
    [true, "Finish this visit to change mode"],
  ])("disabled %s: tooltip %s", (disabled, title) => {
    const onChange = vi.fn();
    render(<ModeSwitch aiScribe={true} disabled={disabled} onChange={onChange} />);
    expect(screen.getByRole("group").getAttribute("title")).toBe(title);
    expect(screen.getByRole("button", { name: "AI Scribe" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Dictation" }));
    expect(onChange.mock.calls).toEqual(disabled ? [] : [[false]]);
  });
});

describe("live transcript", () => {
  it("shows the placeholder without text", () => {
    render(<LiveTranscript text="" placeholder="Your transcript will appear here." />);
    expect(screen.getByRole("status").textContent).toBe("Your transcript will appear here.");
    expect(screen.getByRole("region", { name: "Live transcript" }).className).toContain("empty");
  });

  it("shows confirmed and draft phrases of a view", () => {
    const view = {
      operationId: "op",
      revision: 3,
      finalized: false,
      segments: [
        { sequence: 0, text: "No fever", finalized: true },
        { sequence: 1, text: "", finalized: false },
        { sequence: 2, text: "today", finalized: false },
      ],
    };
    render(<LiveTranscript text="ignored" view={view} operationId="op" />);
    const region = screen.getByRole("region", { name: "Live transcript" });
    expect(region.textContent).toBe("No fever today");
    const segments = [...region.querySelectorAll("[data-sequence]")];
    expect(segments.map((s) => [s.getAttribute("data-sequence"), s.getAttribute("data-state"), s.getAttribute("title")])).toEqual([
      ["0", "confirmed", null],
      ["2", "draft", "This phrase may change until the next pause."],
    ]);
  });
});

const menu = (extra: Partial<MenuInputs> = {}): MenuInputs => ({
  chosen: "default",
  devices: [],
  loadFailed: false,
  loading: false,
  visitActive: false,
  activeMicrophone: null,
  setting: "Default",
  disabled: false,
  hasSnapshot: true,
  ...extra,
});
const usb = { index: "1", name: "USB Mic", is_default: true };
const headset = { index: "2", name: "Headset", is_default: false };

describe("microphone menu", () => {
  it("offers each named device once and never one called default", () => {
    expect(deviceChoices([{ name: "Default" }, usb, { name: "default" }, headset, { ...usb, index: "9" }])).toEqual(["USB Mic", "Headset"]);
  });

  it.each<[string, Partial<MenuInputs>, string, string]>([
    ["the system default", { devices: [usb] }, "System default · USB Mic", "Microphone: System default · USB Mic"],
    ["the active microphone of a visit", { devices: [usb], visitActive: true, activeMicrophone: "Headset" }, "System default · Headset", "Microphone: System default · Headset"],
    ["a failed load", { loadFailed: true }, "System default (refresh inputs)", "Could not load microphones. Refresh to retry."],
    ["a chosen device", { chosen: "Headset", devices: [usb, headset] }, "Headset", "Microphone: Headset"],
    ["a device that is gone", { chosen: "Old Mic", devices: [usb] }, "Old Mic (unavailable)", "Microphone: Old Mic (unavailable)"],
    ["a device before any list", { chosen: "Old Mic" }, "Old Mic", "Microphone: Old Mic"],
    ["a disabled menu", { disabled: true, setting: "Headset" }, "System default", "Microphone: Headset. Finish this visit to change input."],
  ])("trigger for %s", (_, extra, text, tooltip) => {
    expect(triggerText(menu(extra))).toBe(text);
    expect(triggerTooltip(menu(extra))).toBe(tooltip);
  });

  it("lists an unavailable choice second", () => {
    expect(listEntries(menu({ chosen: "Old Mic", devices: [usb] })).map((e) => e[0])).toEqual(["default", "Old Mic", "USB Mic"]);
  });

  it.each([
    ["below the trigger", { top: 40, bottom: 64, left: 20, width: 150 }, 320, 600, { top: 69, left: 20, width: 210, maxHeight: 240, upwards: false }],
    ["upwards near the bottom of a small window", { top: 250, bottom: 274, left: 200, width: 150 }, 320, 320, { bottom: 75, left: 102, width: 210, maxHeight: 236, upwards: true }],
    ["never shorter than 76 px", { top: 30, bottom: 54, left: 8, width: 300 }, 320, 140, { top: 59, left: 8, width: 304, maxHeight: 76, upwards: false }],
  ])("opens %s", (_, trigger, w, h, expected) => {
    expect(listPlacement(trigger, w, h)).toEqual(expected);
  });

  const snapshot = (selected: string, extra: Partial<CompanionSnapshot> = {}) =>
    ({ phase: "idle", operationId: null, activeMicrophone: null, settings: { selected_microphone: selected }, ...extra }) as CompanionSnapshot;

  it("loads the devices, marks the choice and sends a selection through the sender", async () => {
    installFakeBridge({ get_available_microphones: [usb, headset, { name: "Default" }] });
    const send = vi.fn(async () => true);
    render(<MicrophoneMenu snapshot={snapshot("Old Mic")} disabled={false} send={send} />);
    await act(async () => undefined);
    // The trigger is named by its purpose and the input it shows.
    const trigger = screen.getByRole("button", { name: "Microphone input Old Mic (unavailable)" });
    expect(trigger.querySelector(".microphone-text")?.textContent).toBe("Old Mic (unavailable)");
    fireEvent.click(trigger);
    await act(async () => undefined);
    const options = screen.getAllByRole("option");
    expect(options.map((o) => [o.textContent, o.getAttribute("aria-selected")])).toEqual([
      ["System default · USB Mic", "false"],
      ["Old Mic (unavailable)", "true"],
      ["USB Mic", "false"],
      ["Headset", "false"],
    ]);
    fireEvent.click(options[3]);
    expect(send).toHaveBeenCalledWith("set_selected_microphone", { deviceName: "Headset" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });

  it("closes on Escape and shows the retry footer after a failed load", async () => {
    installFakeBridge({ get_available_microphones: new Error("no audio") });
    render(<MicrophoneMenu snapshot={snapshot("default")} disabled={false} onSelect={vi.fn()} />);
    await act(async () => undefined);
    fireEvent.click(screen.getByRole("button", { name: /^Microphone input/ }));
    await act(async () => undefined);
    expect(screen.getByRole("button", { name: "Retry loading inputs" })).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});
