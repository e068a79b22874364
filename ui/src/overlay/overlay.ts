import { mountPlaceholder } from "../lib/placeholder";
import "./overlay.css";

void mountPlaceholder(document.getElementById("root")!, "Overlay", [
  "overlay-state-changed",
  "show-overlay",
  "hide-overlay",
]);
