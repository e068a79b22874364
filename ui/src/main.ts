import { mountPlaceholder } from "./lib/placeholder";
import logo from "./assets/quillharbor-mark.png";
import "./main.css";

const root = document.getElementById("root")!;
const mark = document.createElement("img");
mark.src = logo;
mark.alt = "";
mark.width = 64;
mark.height = 64;
root.append(mark);
void mountPlaceholder(root, "Quillharbor", [
  "navigate-to-section",
  "check-for-updates",
  "settings-changed",
  "active-visit-before-quit",
]);
