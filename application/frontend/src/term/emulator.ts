// The xterm.js emulator as every terminal of the page makes it: the page's
// font, the two colour themes and the renderer choice of renderer.ts.

import { Terminal, type ITerminalOptions, type ITheme } from "@xterm/xterm";
import { WebglAddon } from "@xterm/addon-webgl";
import { storageGet } from "../core/prefs";
import { guardTerminal } from "./guard";
import { RENDERER_KEY, chooseRenderer, probeWebgl, readRendererSetting, type Renderer } from "./renderer";

export const FONT_FAMILY = "JetBrains Mono Variable";

export const darkTheme: ITheme = {
  background: "#141019",
  foreground: "#e6e1ef",
  cursor: "#e6e1ef",
  selectionBackground: "#5b4a7a",
};

export const lightTheme: ITheme = {
  background: "#fbfaf7",
  foreground: "#1f1b24",
  cursor: "#1f1b24",
  selectionBackground: "#c9bde0",
};

/** Loading the page's font before the emulator measures its cells. */
let fontLoad: Promise<unknown> | null = null;
export function fontReady(): Promise<unknown> {
  fontLoad ??= Promise.race([
    document.fonts?.load(`14px "${FONT_FAMILY}"`) ?? Promise.resolve(),
    new Promise((resolve) => setTimeout(resolve, 3000)),
  ]).catch(() => undefined);
  return fontLoad;
}

export interface EmulatorOptions {
  fontSize: number;
  dark: boolean;
  /** Called when the renderer changes after the start (a lost WebGL context falls back to the DOM). */
  onRenderer?: (renderer: Renderer) => void;
}

/**
 * A terminal emulator opened in `host`, drawing with WebGL where that is
 * accelerated (or the user's setting asks for it), else with the DOM.
 * Call after `fontReady()` so the cells are measured in the page's font.
 */
export function terminalOptions(fontSize: number, dark: boolean): ITerminalOptions {
  return {
    fontFamily: `"${FONT_FAMILY}", monospace`,
    fontSize,
    lineHeight: 1.2,
    scrollback: 10_000,
    cursorBlink: true,
    rightClickSelectsWord: false,
    allowProposedApi: true, // the search add-on's match marks use decorations
    theme: dark ? darkTheme : lightTheme,
    // Programs ask for the window's size in cells and pixels and save the
    // title around their run; answering costs nothing and tells nothing the
    // size change signal does not. Moving, resizing or raising the window
    // from the output stays off.
    windowOptions: { getWinSizeChars: true, getWinSizePixels: true, getCellSizePixels: true, pushTitle: true, popTitle: true },
  };
}

export function openEmulator(host: HTMLElement, { fontSize, dark, onRenderer }: EmulatorOptions): { term: Terminal; renderer: Renderer } {
  const term = new Terminal(terminalOptions(fontSize, dark));
  term.open(host);
  // After open(): the drawing step exists from then on.
  guardTerminal(term);
  if (chooseRenderer(readRendererSetting(storageGet(RENDERER_KEY)), probeWebgl) !== "webgl") return { term, renderer: "dom" };
  try {
    const webgl = new WebglAddon();
    webgl.onContextLoss(() => {
      webgl.dispose();
      onRenderer?.("dom");
    });
    term.loadAddon(webgl);
    return { term, renderer: "webgl" };
  } catch {
    // No WebGL here after all: xterm keeps its DOM renderer.
    return { term, renderer: "dom" };
  }
}
