import { describe, expect, it } from "vitest";
import { elapsedTotal, IDLE_PRACTICE, meterLevel, practiceStep, shortcutAction, shortcutText, type Practice, type PracticeAction } from "./practice";

const run = (steps: [PracticeAction, number][]): Practice => steps.reduce((p, [a, t]) => practiceStep(p, a, t), IDLE_PRACTICE);

describe("practice recording", () => {
  it("does not count paused time", () => {
    const p = run([["record", 0], ["pause", 2000], ["resume", 7000], ["finish", 8000]]);
    expect(p).toEqual({ phase: "finished", elapsedMs: 3000, since: null });
  });

  it.each<[string, [PracticeAction, number][], Practice["phase"]]>([
    ["pause while idle", [["pause", 1]], "idle"],
    ["resume while recording", [["record", 0], ["resume", 5]], "recording"],
    ["finish from paused", [["record", 0], ["pause", 5], ["finish", 9]], "finished"],
    ["record again after finishing", [["record", 0], ["finish", 5], ["record", 9]], "recording"],
    ["reset", [["record", 0], ["reset", 5]], "idle"],
  ])("%s", (_name, steps, phase) => {
    expect(run(steps).phase).toBe(phase);
  });

  it("a tick folds the running stretch in and never goes backwards", () => {
    const p = run([["record", 1000], ["tick", 1500]]);
    expect(p).toEqual({ phase: "recording", elapsedMs: 500, since: 1500 });
    expect(elapsedTotal(p, 1400)).toBe(500);
  });

  it("the shortcut starts, finishes and resumes", () => {
    expect(shortcutAction("idle")).toBe("record");
    expect(shortcutAction("recording")).toBe("finish");
    expect(shortcutAction("paused")).toBe("resume");
    expect(shortcutAction("finished")).toBe("record");
  });

  it("names the shortcut", () => {
    expect(shortcutText("alt+space", true)).toBe("Option + space");
    expect(shortcutText("ctrl+alt+r", false)).toBe("ctrl + alt + r");
    expect(shortcutText("ctrl+alt+r", true, true)).toBe("ctrl+alt+r");
    expect(shortcutText(undefined, false)).toBe("your recording shortcut");
  });

  it("meters the loudest band, a simulated wave without a preview, nothing when idle", () => {
    expect(meterLevel(false, false, 0, [0.5])).toBe(0);
    expect(meterLevel(true, false, 0, [0.1, 1.7, 0.3])).toBe(1);
    expect(meterLevel(true, false, 0, null)).toBe(0);
    expect(meterLevel(true, true, 0, null)).toBeCloseTo(0.2);
  });
});
