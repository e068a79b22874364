// The in-window recording indicator, in the window's top right corner, used while the recording
// overlay is switched off (`overlay_position` "none").
import { useEffect, useReducer } from "react";
import { Check } from "lucide-react";
import { toast } from "sonner";
import { listen } from "../../lib/bridge";
import { finishedState, initialIndicator, latestText, reduceIndicator, visibleCard } from "./indicator";

const EVENTS = [
  "streaming-session-started",
  "streaming-session-complete",
  "transcript-chunk",
  "streaming-session-cancelled",
  "overlay-state-changed",
  "hide-overlay",
  "clipboard-ready",
  "recording-timer",
];

const FINISHED_TEXT: Record<string, string> = { inserted: "Inserted", sent: "Insertion requested", copied: "Ready to insert" };

export function InWindowIndicator() {
  const [state, dispatch] = useReducer(reduceIndicator, initialIndicator);

  useEffect(() => {
    let live = true;
    const off: (() => void)[] = [];
    for (const event of EVENTS) {
      listen<unknown>(event, (m) => {
        dispatch({ event, payload: m.payload });
        if (event === "clipboard-ready") {
          toast.success("Ready to insert", { description: "Select your text field, then insert.", duration: 4000 });
        }
      })
        .then((u) => (live ? off.push(u) : u()))
        .catch(() => undefined);
    }
    return () => {
      live = false;
      off.splice(0).forEach((u) => u());
    };
  }, []);

  // A completed streaming card goes 2 s later; a finished status 4 s later.
  const completedSession = state.streaming?.completed ? state.streaming.sessionId : null;
  useEffect(() => {
    if (!completedSession) return;
    const timer = setTimeout(() => dispatch({ event: "expire-streaming", payload: { sessionId: completedSession } }), 2000);
    return () => clearTimeout(timer);
  }, [completedSession]);
  const { stamp, state: status, visible } = state.status;
  useEffect(() => {
    if (!visible || !finishedState(status)) return;
    const timer = setTimeout(() => dispatch({ event: "expire-status", payload: { stamp } }), 4000);
    return () => clearTimeout(timer);
  }, [stamp, status, visible]);

  const card = visibleCard(state);
  if (card === "streaming" && state.streaming) {
    const s = state.streaming;
    return (
      <div className="in-window-indicator" role="status">
        <strong>Real-time Streaming</strong> <span>{s.completed ? "Completed" : "Active"}</span>
        <div>Chunks: {s.chunks}</div>
        <div>Duration: {Math.round(s.duration)}s</div>
        {s.latest && (
          <div>
            Latest: <span>{latestText(s.latest)}</span>
          </div>
        )}
        <div className="hint">Inserting text as you speak</div>
      </div>
    );
  }
  if (card !== "status") return null;
  return (
    <div className="in-window-indicator" role="status">
      {status === "recording" && (
        <>
          <span className="recording-dot" aria-hidden="true" /> Recording {state.status.elapsed}s
        </>
      )}
      {status === "transcribing" && "Transcribing..."}
      {status === "generating" && "Generating note..."}
      {FINISHED_TEXT[status] && (
        <>
          <Check size={13} aria-hidden="true" /> {FINISHED_TEXT[status]}
          {status === "copied" && <div className="hint">Select your text field, then insert.</div>}
        </>
      )}
    </div>
  );
}
