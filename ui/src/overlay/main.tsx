import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { invoke, listen, windowLabel } from "../lib/bridge";
import { setPlatformAttribute } from "../lib/platform";
import { createCompanionStore } from "../stores/companion_store";
import { OverlayApp } from "./OverlayApp";
import "../recording/widgets.css";
import "./controls_panel.css";
import "./overlay.css";
import { applyPixelSnap } from "./pixel_snap";

setPlatformAttribute();
applyPixelSnap();

// This window's own companion mirror; the overlay page has no settings mirror of its own, the
// snapshot carries the settings it shows.
const companion = createCompanionStore({
  invoke: (command, args) => invoke(command, args ?? {}),
  listen: (event, handler) => listen(event, (m) => handler(m.payload as never)),
  settingsChanged: () => undefined,
  currentSettings: () => null,
});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <OverlayApp companion={companion} windowLabel={windowLabel()} />
  </StrictMode>,
);
