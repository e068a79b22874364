// The main window's remembered size.
export const WINDOW_SIZE_KEY = "quillharbor-window-size";

export interface MonitorLike {
  size: { width: number; height: number };
  scaleFactor: number;
}

export function restoredSize(stored: string | null, monitor: MonitorLike | null): { width: number; height: number } {
  const maxW = monitor ? monitor.size.width / monitor.scaleFactor - 40 : 1440;
  const maxH = monitor ? monitor.size.height / monitor.scaleFactor - 80 : 900;
  let parsed: { width?: unknown; height?: unknown } = {};
  try {
    parsed = stored ? JSON.parse(stored) : {};
  } catch {
    parsed = {};
  }
  const pick = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
  return {
    width: Math.max(720, Math.min(pick(parsed?.width, 1120), maxW)),
    height: Math.max(560, Math.min(pick(parsed?.height, 780), maxH)),
  };
}

// The size to store after a resize, or null when it is not kept.
export function sizeToStore(width: number, height: number, maximized: boolean, minimized: boolean): string | null {
  if (maximized || minimized || width < 720 || height < 560) return null;
  return JSON.stringify({ width, height });
}
