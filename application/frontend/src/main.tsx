import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
// Both fonts ship with the page (SIL Open Font License 1.1), so every machine
// draws it alike.
import "@fontsource-variable/inter";
import "@fontsource-variable/jetbrains-mono";
import "@xterm/xterm/css/xterm.css";
import { Frame } from "./app/Frame";
import { windowKind } from "./core/route";
import { getBridge } from "./bridge/runtime";
import { BenchPage } from "./pages/bench/BenchPage";
import "./styles.css";

// Connect before the first render so that no early event from the program is missed.
getBridge();

// The window's kind is fixed when the page loads.
const kind = windowKind(window.location.hash);

const root = document.getElementById("root");
if (!root) throw new Error("index.html has no #root element");
createRoot(root).render(
  <StrictMode>{kind.kind === "bench" ? <BenchPage /> : <Frame tabWindow={kind.kind === "tabs"} />}</StrictMode>,
);
