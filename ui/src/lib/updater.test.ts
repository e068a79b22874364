import { describe, expect, it } from "vitest";
import {
  applyDownloadEvent,
  idleCounters,
  updateControlButton,
  updateControlText,
  type DownloadEvent,
  type UpdateControlState,
} from "./updater";

const idle: UpdateControlState = { checking: false, available: false, installing: false, progress: 0, upToDate: false };

describe("download counters", () => {
  it("counts chunks against the announced length, rounded and capped", () => {
    const events: DownloadEvent[] = [
      { event: "Started", data: { contentLength: 200 } },
      { event: "Progress", data: { chunkLength: 13 } },
      { event: "Progress", data: { chunkLength: 300 } },
    ];
    const seen = events.map((e, i) => events.slice(0, i + 1).reduce(applyDownloadEvent, idleCounters).progress);
    expect(seen).toEqual([0, 7, 100]);
  });

  it("stays at 0 without a length until the download finishes", () => {
    let c = applyDownloadEvent(idleCounters, { event: "Started", data: {} });
    c = applyDownloadEvent(c, { event: "Progress", data: { chunkLength: 5000 } });
    expect(c).toEqual({ received: 5000, total: 0, progress: 0 });
    expect(applyDownloadEvent(c, { event: "Finished" }).progress).toBe(100);
  });
});

describe("update control", () => {
  it.each([
    [{ installing: true, progress: 7 }, "Downloading...   7%", null],
    [{ installing: true, progress: 42 }, "Downloading...  42%", null],
    [{ installing: true, progress: 0 }, "Preparing...", null],
    [{ installing: true, progress: 100 }, "Installing...", null],
    [{ checking: true, available: true }, "Checking...", null],
    [{ upToDate: true }, "Up to date", null],
    [{ available: true }, "Update available", "primary"],
    [{}, "Check for updates", "secondary"],
  ] as const)("%o reads %s", (change, text, button) => {
    const state = { ...idle, ...change };
    expect(updateControlText(state)).toBe(text);
    expect(updateControlButton(state)).toBe(button);
  });
});
