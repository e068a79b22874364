import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "sonner/dist/styles.css";
import "../lib/base.css";
import "../main.css";
import { setPlatformAttribute } from "../lib/platform";
import { BasicApp } from "./BasicApp";

setPlatformAttribute();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <BasicApp />
  </StrictMode>,
);
