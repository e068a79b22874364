// The in-window recording indicator's state: a streaming card for real-time sessions and a status
// card that follows the overlay's state, used when the recording overlay is switched off.
export type IndicatorState = {
  streaming: {
    sessionId: string;
    chunks: number;
    latest: string;
    completed: boolean;
    duration: number;
  } | null;
  status: { visible: boolean; state: string; elapsed: number; stamp: number };
  // The session the indicator follows (set by a real-time start or by "recording").
  sessionId: string | null;
};

export const initialIndicator: IndicatorState = {
  streaming: null,
  status: { visible: false, state: "recording", elapsed: 0, stamp: 0 },
  sessionId: null,
};

export type IndicatorEvent =
  | { event: string; payload: unknown }
  // Timers of the component: the completed streaming card and a finished status go away.
  | { event: "expire-streaming"; payload: { sessionId: string } }
  | { event: "expire-status"; payload: { stamp: number } };

const FINISHED = ["inserted", "sent", "copied"];
const HIDES_STREAMING = ["transcribing", "generating", ...FINISHED];

function field<T>(payload: unknown, key: string, kind: string): T | undefined {
  if (!payload || typeof payload !== "object") return undefined;
  const value = (payload as Record<string, unknown>)[key];
  return typeof value === kind ? (value as T) : undefined;
}

function otherSession(s: IndicatorState, sessionId: string | undefined): boolean {
  return sessionId !== undefined && s.sessionId !== null && sessionId !== s.sessionId;
}

function showState(s: IndicatorState, state: string, sessionId: string | undefined): IndicatorState {
  const status = { ...s.status, visible: true, state, stamp: s.status.stamp + 1 };
  let next: IndicatorState = { ...s, status };
  if (state === "recording") {
    status.elapsed = 0;
    next = { ...next, sessionId: sessionId ?? s.sessionId };
  }
  if (HIDES_STREAMING.includes(state)) next = { ...next, streaming: null };
  return next;
}

// Whether a status needs the 4-second timer that hides it again.
export const finishedState = (state: string) => FINISHED.includes(state);

export function reduceIndicator(s: IndicatorState, e: IndicatorEvent): IndicatorState {
  const p = e.payload;
  const sessionId = field<string>(p, "sessionId", "string");
  switch (e.event) {
    case "streaming-session-started":
      if (field(p, "mode", "string") !== "RealTime" || !sessionId) return s;
      return { ...s, sessionId, streaming: { sessionId, chunks: 0, latest: "", completed: false, duration: 0 } };
    case "transcript-chunk":
      if (!s.streaming || sessionId !== s.streaming.sessionId) return s;
      return {
        ...s,
        streaming: { ...s.streaming, chunks: s.streaming.chunks + 1, latest: field<string>(p, "text", "string") ?? "" },
      };
    case "streaming-session-complete":
      if (!s.streaming || sessionId !== s.streaming.sessionId || field(p, "mode", "string") !== "RealTime") return s;
      return {
        ...s,
        streaming: {
          ...s.streaming,
          completed: true,
          chunks: field<number>(p, "totalParts", "number") ?? s.streaming.chunks,
          duration: field<number>(p, "duration", "number") ?? s.streaming.duration,
        },
      };
    case "streaming-session-cancelled":
      if (!s.streaming || sessionId !== s.streaming.sessionId) return s;
      return { ...s, streaming: null };
    case "expire-streaming":
      if (!s.streaming?.completed || s.streaming.sessionId !== sessionId) return s;
      return { ...s, streaming: null };
    case "overlay-state-changed": {
      if (typeof p === "string") return showState(s, p, undefined);
      const state = field<string>(p, "state", "string");
      if (state === undefined) return showState(s, "recording", undefined);
      if (otherSession(s, sessionId)) return s;
      return showState(s, state, sessionId);
    }
    case "recording-timer":
      if (otherSession(s, sessionId)) return s;
      return { ...s, status: { ...s.status, elapsed: field<number>(p, "elapsed", "number") ?? s.status.elapsed } };
    case "hide-overlay":
      return { ...s, sessionId: null, status: { ...s.status, visible: false } };
    case "clipboard-ready":
      return showState(s, "copied", undefined);
    case "expire-status": {
      const stamp = (p as { stamp: number }).stamp;
      if (stamp !== s.status.stamp || !finishedState(s.status.state)) return s;
      return { ...s, status: { ...s.status, visible: false, state: "recording" } };
    }
    default:
      return s;
  }
}

// Which card shows: the status card when it is up and no streaming card is, else the streaming card.
export function visibleCard(s: IndicatorState): "status" | "streaming" | null {
  if (s.streaming) return "streaming";
  return s.status.visible ? "status" : null;
}

export function latestText(text: string): string {
  return text.length > 50 ? `${text.slice(0, 50)}...` : text;
}
