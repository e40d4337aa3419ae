// Which renderer the terminal view draws with.
//
// xterm's WebGL renderer is the fastest where a GPU draws it, but without
// one the browser falls back to a software rasteriser and the same flood of
// output reaches the screen about ten times slower than with the DOM
// renderer (measured: 0.5–0.6 MiB/s against 6.5–7.2 MiB/s on a 2-core
// machine without a GPU). So WebGL is used only where it is accelerated,
// unless the user's setting forces one or the other.

export type RendererSetting = "auto" | "webgl" | "dom";
export type Renderer = "webgl" | "dom";

export const RENDERER_KEY = "terminal.renderer";

export function readRendererSetting(stored: string | null): RendererSetting {
  return stored === "webgl" || stored === "dom" ? stored : "auto";
}

/** Renderer names of software rasterisers, as WebGL reports them. */
const SOFTWARE = /swiftshader|llvmpipe|softpipe|software|basic render|mesa offscreen|lavapipe/i;

/** What a WebGL probe found: no context at all, or the renderer string (empty when hidden). */
export type WebglProbe = { available: false } | { available: true; renderer: string };

export function isAccelerated(probe: WebglProbe): boolean {
  return probe.available && !SOFTWARE.test(probe.renderer);
}

export function chooseRenderer(setting: RendererSetting, probe: () => WebglProbe): Renderer {
  if (setting !== "auto") return setting;
  return isAccelerated(probe()) ? "webgl" : "dom";
}

let cached: WebglProbe | null = null;

/**
 * Asks the browser once for a WebGL 2 context that it would not have to
 * emulate: `failIfMajorPerformanceCaveat` makes it refuse where only a
 * software path exists, and the renderer string catches the browsers that
 * do not honour that flag.
 */
export function probeWebgl(): WebglProbe {
  if (cached) return cached;
  cached = { available: false };
  try {
    const canvas = document.createElement("canvas");
    const gl = canvas.getContext("webgl2", { failIfMajorPerformanceCaveat: true });
    if (gl) {
      const info = gl.getExtension("WEBGL_debug_renderer_info");
      const renderer = info ? String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL) ?? "") : "";
      cached = { available: true, renderer };
      gl.getExtension("WEBGL_lose_context")?.loseContext();
    }
  } catch {
    // No WebGL at all: the DOM renderer.
  }
  return cached;
}
