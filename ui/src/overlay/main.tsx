import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BuildIdentityLine } from "../lib/BuildIdentity";
import "../lib/base.css";
import "./overlay.css";
import { setPlatformAttribute } from "../lib/platform";

setPlatformAttribute();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <h1>Overlay</h1>
    <BuildIdentityLine />
  </StrictMode>,
);
