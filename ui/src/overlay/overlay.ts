import { invoke, listen } from "../lib/bridge";
import "./overlay.css";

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
  recording: "Recording",
  paused: "Paused",
  starting: "Starting",
  transcribing: "Transcribing",
  generating: "Generating",
  inserted: "Inserted",
  sent: "Sent",
  copied: "Copied",
  finished: "Finished",
  unavailable: "Unavailable",
  idle: "Ready",
};

function mount(root: HTMLElement): (state: string) => void {
  const pill = document.createElement("div");
  pill.className = "pill";
  const dot = document.createElement("span");
  dot.className = "dot";
  const label = document.createElement("span");
  label.className = "label";
  pill.append(dot, label);
  root.append(pill);
  return (state: string) => {
    document.body.dataset.state = state;
    label.textContent = LABELS[state] ?? state;
  };
}

async function main(): Promise<void> {
  const show = mount(document.getElementById("root")!);
  show("idle");
  await listen<OverlayStatePayload>("overlay-state-changed", (m) => show(m.payload.state));
  await listen<CompanionSnapshot>("companion-changed", (m) => show(m.payload.phase));
  try {
    show((await invoke<CompanionSnapshot>("get_companion_snapshot")).phase);
  } catch {
    // The core answers with the next snapshot event.
  }
  document.body.dataset.ready = "true";
}

void main();
