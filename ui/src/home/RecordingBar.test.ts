import { describe, expect, it } from "vitest";
import { dockMicrophone, dockStatus } from "./RecordingBar";
import type { RecordingView } from "./recording_controls";

const view = (v: Partial<RecordingView>): RecordingView => ({
  recording: false,
  paused: false,
  preparing: false,
  busy: false,
  complete: false,
  pending: false,
  accountReady: true,
  elapsed: 0,
  ...v,
});
const prep = (p: Partial<{ preparing: boolean; progress: number; modelReady: boolean }>) => ({ preparing: false, progress: 0, modelReady: false, ...p });

describe("recording dock", () => {
  it.each([
    ["paused", view({ recording: true, paused: true, elapsed: 75 }), prep({ modelReady: true }), "Paused · 01:15"],
    ["recording", view({ recording: true, elapsed: 7 }), prep({ modelReady: true }), "00:07"],
    ["preparing the note", view({ preparing: true }), prep({ modelReady: true }), "Preparing your note…"],
    ["getting a model ready", view({}), prep({ preparing: true, progress: 42 }), "Getting recording ready · 42%"],
    ["ready", view({}), prep({ modelReady: true }), "Ready when you are"],
    ["no model", view({}), prep({}), "Recording preparation needed"],
  ])("status while %s", (_, v, p, text) => {
    expect(dockStatus(v, p)).toBe(text);
  });

  it.each([
    [true, "USB Mic", "Headset", "USB Mic"],
    [false, "USB Mic", "Headset", "Headset"],
    [false, null, "DEFAULT", "System default microphone"],
    [false, null, undefined, "System default microphone"],
  ])("microphone (recording %s, active %s, setting %s): %s", (recording, active, setting, text) => {
    expect(dockMicrophone(recording, active, setting)).toBe(text);
  });
});
