import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "@fontsource-variable/jetbrains-mono";
import "@xterm/xterm/css/xterm.css";
import { App } from "./App";
import { getBridge } from "./bridge/runtime";
import "./styles.css";

// Connect before the first render so that no early event from the program is missed.
getBridge();

const root = document.getElementById("root");
if (!root) throw new Error("index.html has no #root element");
createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
