// The pill of the "recording_overlay" window: the brand mark and one indicator. A click opens the
// controls; pressing and moving 8 px or more hands the window to the core to drag instead.
import { useRef, type MouseEvent, type PointerEvent } from "react";
import logo from "../assets/quillharbor-mark.png";
import { LevelMeter } from "../recording/LevelMeter";
import type { CompanionSnapshot } from "../stores/companion_store";
import { AlertMark, CheckMark, PauseMark, Spinner } from "./icons";
import { pillIndicator, pillLabel } from "./panel_state";

export const DRAG_THRESHOLD_PX = 8;

export function Pill({
  snapshot,
  error,
  level,
  expanded,
  onExpand,
  onDrag,
}: {
  snapshot: CompanionSnapshot | null;
  error: string | null;
  level: number;
  expanded: boolean;
  onExpand: () => void;
  onDrag: () => void;
}) {
  const pressedAt = useRef<{ x: number; y: number } | null>(null);
  const dragged = useRef(false);
  const indicator = pillIndicator(snapshot, error);

  const onPointerDown = (e: PointerEvent<HTMLButtonElement>) => {
    if (e.button !== 0) return;
    pressedAt.current = { x: e.screenX, y: e.screenY };
    dragged.current = false;
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent<HTMLButtonElement>) => {
    const from = pressedAt.current;
    if (!from || Math.hypot(e.screenX - from.x, e.screenY - from.y) < DRAG_THRESHOLD_PX) return;
    pressedAt.current = null;
    if (e.currentTarget.hasPointerCapture?.(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
    dragged.current = true;
    onDrag();
  };
  const forget = () => {
    pressedAt.current = null;
  };
  const onClick = (e: MouseEvent) => {
    // A click from the keyboard (no pointer position) always opens the controls.
    if (!dragged.current || e.detail === 0) onExpand();
    dragged.current = false;
  };

  return (
    <button
      type="button"
      className="pill"
      data-indicator={indicator}
      aria-label={pillLabel(snapshot)}
      aria-expanded={expanded}
      title="Quillharbor Overlay — click for controls, drag to move"
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={forget}
      onPointerCancel={forget}
      onLostPointerCapture={forget}
      onClick={onClick}
    >
      <img className="pill-mark" src={logo} alt="" width={20} height={22} draggable={false} />
      <span className="pill-indicator">
        {indicator === "level" && <LevelMeter level={level} recording={true} />}
        {indicator === "ready" && <CheckMark label="Ready to insert" />}
        {indicator === "alert" && <AlertMark />}
        {indicator === "pause" && <PauseMark />}
        {indicator === "spinner" && <Spinner />}
        {indicator === "rest" && <LevelMeter level={0} recording={false} />}
      </span>
    </button>
  );
}
