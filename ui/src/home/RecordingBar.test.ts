import { describe, expect, it } from "vitest";
import { dockCallAudio, dockMicrophone, dockStatus, homeStatus } from "./RecordingBar";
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

  const readiness = (p: Partial<{ checked: boolean; preparing: boolean; modelReady: boolean; microphone: string; accessibility: string }>) => ({
    checked: true,
    preparing: false,
    modelReady: true,
    microphone: "not_required",
    accessibility: "not_required",
    ...p,
  });
  it.each([
    ["ready", view({}), readiness({}), "Ready"],
    ["before the first check", view({}), readiness({ checked: false }), "Checking…"],
    ["while a model is prepared", view({}), readiness({ preparing: true, modelReady: false }), "Getting ready…"],
    ["without a model", view({}), readiness({ modelReady: false }), "Setup needed"],
    ["without the microphone", view({}), readiness({ microphone: "not_determined" }), "Setup needed"],
    ["recording", view({ recording: true }), readiness({}), "Recording"],
    ["paused", view({ recording: true, paused: true }), readiness({}), "Paused"],
    ["complete", view({ complete: true }), readiness({ modelReady: false }), "Complete"],
  ])("Home's status %s: %s", (_, v, p, text) => {
    expect(homeStatus(v, p)).toBe(text);
  });

  it.each([
    ["recording with call audio captured", view({ recording: true }), true, false, "Call audio on"],
    ["recording while nothing is captured", view({ recording: true }), false, false, "Call audio unavailable"],
    ["paused", view({ recording: true, paused: true }), true, false, "Call audio paused"],
    ["idle where it is supported", view({}), undefined, true, "Call audio enabled"],
    ["idle where it is not", view({}), undefined, false, "Call audio unavailable"],
  ])("call audio %s", (_, v, systemAudio, supported, text) => {
    expect(dockCallAudio(v, systemAudio, { callAudioSupported: supported, mac: false })).toBe(text);
  });
});
