import { describe, expect, it } from "vitest";
import { initialIndicator, latestText, reduceIndicator, visibleCard, type IndicatorEvent, type IndicatorState } from "./indicator";

const run = (events: [string, unknown][], from: IndicatorState = initialIndicator) =>
  events.reduce((s, [event, payload]) => reduceIndicator(s, { event, payload } as IndicatorEvent), from);

describe("in-window indicator", () => {
  it("counts the chunks of its real-time session only and ends with the session's totals", () => {
    const s = run([
      ["streaming-session-started", { mode: "Batch", sessionId: "b" }],
      ["streaming-session-started", { mode: "RealTime", sessionId: "s1" }],
      ["transcript-chunk", { sessionId: "s1", text: "first" }],
      ["transcript-chunk", { sessionId: "other", text: "not ours" }],
      ["transcript-chunk", { sessionId: "s1", text: "second" }],
    ]);
    expect(s.streaming).toMatchObject({ sessionId: "s1", chunks: 2, latest: "second", completed: false });
    const done = run([["streaming-session-complete", { mode: "RealTime", sessionId: "s1", totalParts: 5, duration: 12.6 }]], s);
    expect(done.streaming).toMatchObject({ chunks: 5, duration: 12.6, completed: true });
    expect(run([["expire-streaming", { sessionId: "s1" }]], done).streaming).toBeNull();
    // A new session started before the timer keeps its card.
    const again = run([["streaming-session-started", { mode: "RealTime", sessionId: "s2" }], ["expire-streaming", { sessionId: "s1" }]], done);
    expect(again.streaming?.sessionId).toBe("s2");
    expect(run([["streaming-session-cancelled", { sessionId: "s1" }]], s).streaming).toBeNull();
  });

  it.each([
    ["a text payload is the state", [["overlay-state-changed", "transcribing"]], "transcribing", true],
    ["anything else counts as recording", [["overlay-state-changed", 42]], "recording", true],
    ["another session is ignored", [["overlay-state-changed", { state: "recording", sessionId: "a" }], ["overlay-state-changed", { state: "generating", sessionId: "b" }]], "recording", true],
    ["hide-overlay hides the status", [["overlay-state-changed", "recording"], ["hide-overlay", null]], "recording", false],
    ["clipboard-ready shows copied", [["clipboard-ready", null]], "copied", true],
  ] as [string, [string, unknown][], string, boolean][])("%s", (_name, events, state, visible) => {
    const s = run(events);
    expect(s.status.state).toBe(state);
    expect(s.status.visible).toBe(visible);
  });

  it("keeps the timer of its own session, hides the streaming card once the note is on its way, and resets a finished status", () => {
    let s = run([
      ["overlay-state-changed", { state: "recording", sessionId: "a" }],
      ["recording-timer", { elapsed: 7, sessionId: "a" }],
      ["recording-timer", { elapsed: 99, sessionId: "b" }],
    ]);
    expect(s.status.elapsed).toBe(7);
    s = run([["streaming-session-started", { mode: "RealTime", sessionId: "a" }]], s);
    expect(visibleCard(s)).toBe("streaming");
    s = run([["overlay-state-changed", { state: "inserted", sessionId: "a" }]], s);
    expect(visibleCard(s)).toBe("status");
    const stale = run([["expire-status", { stamp: s.status.stamp - 1 }]], s);
    expect(stale.status.visible).toBe(true);
    s = run([["expire-status", { stamp: s.status.stamp }]], s);
    expect(s.status).toMatchObject({ visible: false, state: "recording" });
    expect(visibleCard(s)).toBeNull();
  });

  it("cuts the latest chunk to 50 characters", () => {
    expect(latestText("x".repeat(50))).toBe("x".repeat(50));
    expect(latestText("y".repeat(51))).toBe(`${"y".repeat(50)}...`);
  });
});
