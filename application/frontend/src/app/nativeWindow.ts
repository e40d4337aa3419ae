// The native window's own controls. In the desktop shell the window has no
// system title bar: the page draws one and asks the shell to move, maximise,
// minimise or close the window. In browser mode none of this exists.

type WindowOp = "drag" | "maximize" | "minimize" | "close";

interface WindowHandler {
  postMessage(message: string): void;
}

function handler(): WindowHandler | undefined {
  const host = globalThis as { webkit?: { messageHandlers?: { shellwickWindow?: WindowHandler } } };
  return host.webkit?.messageHandlers?.shellwickWindow;
}

/** Whether the page draws the window's title bar and controls. */
export function nativeFrame(): boolean {
  return handler() !== undefined;
}

export function windowOp(op: WindowOp): void {
  handler()?.postMessage(op);
}

/** Elements inside a drag region that keep their own clicks. */
const interactive = "button, a, input, select, textarea, [role=tab], [draggable=true], [data-no-drag]";

/**
 * Mouse handlers for a title-bar area: a press on its empty space moves the
 * window, a double-click maximises or restores it.
 */
export const dragRegion = {
  onMouseDown(ev: React.MouseEvent) {
    if (ev.button !== 0 || (ev.target as Element).closest(interactive)) return;
    if (ev.detail === 1) windowOp("drag");
  },
  onDoubleClick(ev: React.MouseEvent) {
    if ((ev.target as Element).closest(interactive)) return;
    windowOp("maximize");
  },
};
