import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "sonner/dist/styles.css";
import "../lib/base.css";
import "../settings/theme.css";
import "../recording/widgets.css";
import "../overlay/controls_panel.css";
import "../main.css";
import { setPlatformAttribute } from "../lib/platform";
import { App } from "./App";

setPlatformAttribute();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
