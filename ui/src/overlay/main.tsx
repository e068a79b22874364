import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { invoke, listen, type Unlisten } from "../lib/bridge";
import "./overlay.css";
import { setPlatformAttribute } from "../lib/platform";

setPlatformAttribute();

// The recording overlay: a small pill that shows the recording state it is given by the core
// ("overlay-state-changed", and the visit phase of each companion snapshot).

interface OverlayStatePayload {
  state: string;
  sessionId?: string;
}
interface CompanionSnapshot {
  phase: string;
}

const LABELS: Record<string, string> = {
  recording: "Rec",
  paused: "Paused",
  starting: "Start",
  transcribing: "Busy",
  generating: "Busy",
  inserted: "Done",
  sent: "Sent",
  copied: "Copied",
  finished: "Done",
  unavailable: "Error",
  idle: "Ready",
};

function OverlayPill() {
  const [state, setState] = useState("idle");

  useEffect(() => {
    let live = true;
    const unlisten: Unlisten[] = [];
    const keep = (u: Unlisten) => (live ? unlisten.push(u) : u());
    void listen<OverlayStatePayload>("overlay-state-changed", (m) => setState(m.payload.state)).then(keep);
    void listen<CompanionSnapshot>("companion-changed", (m) => setState(m.payload.phase)).then(keep);
    invoke<CompanionSnapshot>("get_companion_snapshot")
      .then((s) => live && setState(s.phase))
      .catch(() => undefined) // the next snapshot event brings the state
      .finally(() => {
        document.body.dataset.ready = "true";
      });
    return () => {
      live = false;
      unlisten.forEach((u) => u());
    };
  }, []);

  useEffect(() => {
    document.body.dataset.state = state;
  }, [state]);

  return (
    <div className="pill" data-state={state}>
      <span className="dot" />
      <span className="label">{LABELS[state] ?? state}</span>
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <OverlayPill />
  </StrictMode>,
);
