// The walkthrough's practice recording: a timer that runs while "recording", holds while
// "paused", and never counts paused time.
import { idleSnapshot, type CompanionSnapshot } from "../stores/companion_store";

export type PracticePhase = "idle" | "recording" | "paused" | "finished";
export interface Practice {
  phase: PracticePhase;
  elapsedMs: number;
  since: number | null;
}
export type PracticeAction = "record" | "pause" | "resume" | "finish" | "tick" | "reset";

export const IDLE_PRACTICE: Practice = { phase: "idle", elapsedMs: 0, since: null };

export function elapsedTotal(p: Practice, now: number): number {
  return p.elapsedMs + (p.since === null ? 0 : Math.max(0, now - p.since));
}

export function practiceStep(p: Practice, action: PracticeAction, now: number): Practice {
  switch (action) {
    case "record":
      return p.phase === "idle" || p.phase === "finished" ? { phase: "recording", elapsedMs: 0, since: now } : p;
    case "pause":
      return p.phase === "recording" ? { phase: "paused", elapsedMs: elapsedTotal(p, now), since: null } : p;
    case "resume":
      return p.phase === "paused" ? { phase: "recording", elapsedMs: p.elapsedMs, since: now } : p;
    case "finish":
      return p.phase === "recording" || p.phase === "paused" ? { phase: "finished", elapsedMs: elapsedTotal(p, now), since: null } : p;
    case "tick":
      return p.phase === "recording" ? { phase: "recording", elapsedMs: elapsedTotal(p, now), since: now } : p;
    case "reset":
      return IDLE_PRACTICE;
  }
}

// What a press of the recording shortcut does to the practice.
export function shortcutAction(phase: PracticePhase): PracticeAction {
  if (phase === "recording") return "finish";
  if (phase === "paused") return "resume";
  return "record";
}

// The shortcut as the walkthrough and Help show it.
export function shortcutText(binding: string | undefined, macos: boolean, forHelp = false): string {
  if (!binding) return "your recording shortcut";
  if (forHelp) return binding;
  const named = macos ? binding.replace(/\balt\b/gi, "Option") : binding;
  return named.replace(/\+/g, " + ");
}

// The practice meter: nothing while idle, a simulated wave without a preview, else the loudest band.
export function meterLevel(practising: boolean, previewError: boolean, elapsedMs: number, levels: number[] | null): number {
  if (!practising) return 0;
  if (previewError) return 0.2 + 0.45 * Math.abs(Math.sin(elapsedMs / 280));
  if (!levels || levels.length === 0) return 0;
  return Math.min(1, Math.max(0, ...levels));
}

// The snapshot the practice shows in the overlay's controls panel: the practice phase and time, a
// panel that is ready, and the user's settings with the practice mode and microphone in them.
export function practiceSnapshot(
  p: Practice,
  now: number,
  settings: Record<string, unknown>,
  aiScribe: boolean,
  microphone: string,
): CompanionSnapshot {
  return {
    ...idleSnapshot({ ...settings, ai_scribe_enabled: aiScribe, selected_microphone: microphone }),
    phase: p.phase,
    elapsed: Math.floor(elapsedTotal(p, now) / 1000),
  };
}
