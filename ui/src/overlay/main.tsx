import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BuildIdentityLine } from "../lib/BuildIdentity";
import "../lib/base.css";
import "./overlay.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <h1>Overlay</h1>
    <BuildIdentityLine />
  </StrictMode>,
);
