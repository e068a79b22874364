// The level meter's arithmetic and the audio-level hook that feeds it from the core's level events.
import { useEffect, useState } from "react";
import { listen } from "../lib/bridge";

export const BAR_RATIOS = [0.72, 1, 0.86] as const;
const FLOOR = 0.015;
export const LEVEL_HOLD_MS = 300;

// 0 when not recording or below the noise floor; else a curve that lifts quiet speech.
export function displayLevel(level: unknown, recording: boolean): number {
  if (!recording || typeof level !== "number" || !Number.isFinite(level) || level <= FLOOR) return 0;
  return Math.min(1, (level - FLOOR) / (1 - FLOOR)) ** 0.6;
}

export function barHeights(level: unknown, recording: boolean): number[] {
  const d = displayLevel(level, recording);
  return BAR_RATIOS.map((r) => 3 + d * r * 27);
}

// The largest finite number of an event's levels, kept between 0 and 1 (0 for none).
export function levelOfEvent(levels: unknown): number {
  if (!Array.isArray(levels)) return 0;
  let best = 0;
  for (const v of levels) if (typeof v === "number" && Number.isFinite(v) && v > best) best = v;
  return Math.min(1, best);
}

// The current level, 0 to 1: of the recording microphone of `operationId`, or of the microphone
// preview `previewId` when one is given; 0 while inactive or after 300 ms without an event.
export function useAudioLevel(active: boolean, operationId: string | null | undefined, previewId?: string | null): number {
  const [held, setHeld] = useState<{ key: string; level: number }>({ key: "", level: 0 });
  const key = `${active}|${operationId ?? ""}|${previewId ?? ""}`;

  useEffect(() => {
    setHeld({ key, level: 0 });
    if (!active) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let unlisten: (() => void) | undefined;
    const take = (level: number) => {
      if (!live) return;
      setHeld({ key, level });
      clearTimeout(timer);
      timer = setTimeout(() => live && setHeld({ key, level: 0 }), LEVEL_HOLD_MS);
    };
    const event = previewId ? "mic-preview-level" : "mic-level";
    listen<{ operationId?: unknown; previewId?: unknown; levels?: unknown }>(event, (m) => {
      const p = m.payload;
      if (!p || typeof p !== "object") return;
      if (previewId ? p.previewId !== previewId : !operationId || p.operationId !== operationId) return;
      take(levelOfEvent(p.levels));
    })
      .then((u) => (live ? (unlisten = u) : u()))
      .catch(() => undefined);
    return () => {
      live = false;
      clearTimeout(timer);
      unlisten?.();
    };
  }, [key, active, operationId, previewId]);

  return held.key === key ? held.level : 0;
}
