// The recording time: whole seconds shown as two-digit minutes and seconds. The companion snapshot
// brings it with every poll; the core's "recording-timer" ticks move it on in between.
import { useEffect, useState } from "react";
import { listen } from "../lib/bridge";

export function formatElapsed(seconds: unknown): string {
  const total = typeof seconds === "number" && Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(total / 60))}:${pad(total % 60)}`;
}

// The latest of the snapshot's `elapsed` and the timer events received while `live`.
export function useRecordingElapsed(snapshotElapsed: number, live: boolean): number {
  const [tick, setTick] = useState<{ base: number; elapsed: number } | null>(null);

  useEffect(() => {
    if (!live) return;
    let active = true;
    let unlisten: (() => void) | undefined;
    listen<{ elapsed?: unknown }>("recording-timer", (m) => {
      const e = m.payload?.elapsed;
      if (active && typeof e === "number" && Number.isFinite(e) && e >= 0) setTick({ base: snapshotElapsed, elapsed: e });
    })
      .then((u) => (active ? (unlisten = u) : u()))
      .catch(() => undefined);
    return () => {
      active = false;
      unlisten?.();
    };
  }, [live, snapshotElapsed]);

  // A tick counts only against the snapshot value it arrived after.
  return live && tick && tick.base === snapshotElapsed ? tick.elapsed : snapshotElapsed;
}

export function RecordingTimer({ elapsed, live }: { elapsed: number; live: boolean }) {
  const shown = useRecordingElapsed(elapsed, live);
  return (
    <span className="recording-timer" aria-label="Recording duration" role="timer">
      {formatElapsed(shown)}
    </span>
  );
}
