// The overlay page's own state beside the companion mirror: the controls layout the core reports
// (followed only forward by revision) and the EMR link.
export interface OverlayLayout {
  revision: number;
  expanded: boolean;
  panelLeft: number;
  panelTop: number;
}

export const INITIAL_LAYOUT: OverlayLayout = { revision: 0, expanded: false, panelLeft: -328, panelTop: -124 };
export const EXPAND_FAILED = "Couldn’t open recording controls. Click the pill to retry.";

// The layout to hold after `next` arrived.
export function nextLayout(held: OverlayLayout, next: unknown): OverlayLayout {
  if (!next || typeof next !== "object") return held;
  const l = next as OverlayLayout;
  if (typeof l.revision !== "number" || typeof l.expanded !== "boolean" || l.revision < held.revision) return held;
  return { revision: l.revision, expanded: l.expanded, panelLeft: Number(l.panelLeft), panelTop: Number(l.panelTop) };
}

export interface EmrState {
  pulling: boolean;
  pushing: boolean;
  pulledLabel: string | null;
  error: string | null;
}

export const INITIAL_EMR: EmrState = { pulling: false, pushing: false, pulledLabel: null, error: null };

// Applies an "emr-context-status" payload {attached, label, pulling, error}.
export function applyEmrStatus(held: EmrState, payload: unknown): EmrState {
  if (!payload || typeof payload !== "object") return held;
  const p = payload as { attached?: unknown; label?: unknown; pulling?: unknown; error?: unknown };
  const attached = p.attached === true;
  const pulling = p.pulling === true;
  const next: EmrState = {
    ...held,
    pulling,
    pulledLabel: attached ? (typeof p.label === "string" && p.label ? p.label : "EMR chart") : null,
  };
  if (typeof p.error === "string" && p.error) next.error = p.error;
  else if (attached || !pulling) next.error = null;
  return next;
}
