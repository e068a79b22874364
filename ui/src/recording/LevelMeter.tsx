// Three bars that follow the microphone level: grey at rest, the accent colour while recording.
import { useRef } from "react";
import { barHeights } from "./level";

export function LevelMeter({ level, recording }: { level: number; recording: boolean }) {
  const heights = barHeights(level, recording);
  const previous = useRef(heights);
  const rising = heights.map((h, i) => h >= previous.current[i]);
  previous.current = heights;
  return (
    <span className="level-meter" data-recording={recording ? "true" : "false"} aria-hidden="true">
      {heights.map((h, i) => (
        <span
          key={i}
          className="level-bar"
          data-height={h.toFixed(2)}
          style={{
            height: `${h}px`,
            transitionDuration: recording ? (rising[i] ? "55ms" : "170ms") : "0ms",
          }}
        />
      ))}
    </span>
  );
}
