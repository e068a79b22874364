// Whole device pixels for the overlay's edges at any display scale (1, 1.25, 2, ...): the pill's
// offset and the hairline borders are rounded to device pixels, so they never blur at fractional
// scales. The values follow the window when it moves to a monitor of another scale.
export function snapToDevicePixels(cssPx: number, scale: number): number {
  const s = Number.isFinite(scale) && scale > 0 ? scale : 1;
  return Math.max(1, Math.round(cssPx * s)) / s;
}

export function applyPixelSnap(root: HTMLElement = document.documentElement): () => void {
  let media: MediaQueryList | null = null;
  const update = () => {
    const scale = window.devicePixelRatio || 1;
    root.style.setProperty("--hairline", `${snapToDevicePixels(1, scale)}px`);
    root.style.setProperty("--pill-offset", `${snapToDevicePixels(2, scale)}px`);
    media?.removeEventListener("change", update);
    media = window.matchMedia?.(`(resolution: ${scale}dppx)`) ?? null;
    media?.addEventListener("change", update);
  };
  update();
  return () => media?.removeEventListener("change", update);
}
