// A terminal tab's lifecycle: the emulator made once for the view, a
// terminal opened on the session once it is connected and the view has a
// usable size, attached to the page's terminal socket, its exit, a new shell
// after it, and the terminal closed with the tab.

import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import type { Terminal } from "@xterm/xterm";
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { TermService, on, type ExitInfo } from "../bridge/generated";
import { errorText } from "../core/errors";
import { makeCopier } from "./display";
import { darkTheme, fontReady, lightTheme, openEmulator } from "./emulator";
import { ExitBook, errorOutput, shouldOpen, type Phase } from "./lifecycle";
import { TermSocketError, type TermSocket, type TermSocketStatus } from "./socket";

/** The smallest element, in pixels, that the emulator is fitted to. */
const MIN_WIDTH = 40;
const MIN_HEIGHT = 20;

const writeClipboard = (text: string) => navigator.clipboard.writeText(text);

export interface TerminalControllerOptions {
  sessionId: string;
  connected: boolean;
  fontSize: number;
  dark: boolean;
  socket: TermSocket;
  /** Called after a selection was copied to the clipboard. */
  onCopied: () => void;
}

export interface TerminalController {
  /** The element the emulator draws into. */
  hostRef: RefObject<HTMLDivElement | null>;
  /** The emulator and its search add-on; null until made and after the view is gone. */
  termRef: RefObject<Terminal | null>;
  searchRef: RefObject<SearchAddon | null>;
  /** The emulator exists. */
  ready: boolean;
  phase: Phase;
  /** The terminal's id once `Open` answered; null before and after "New shell". */
  termId: string | null;
  exit: ExitInfo | null;
  /** The title the shell set. */
  title: string;
  size: { columns: number; rows: number } | null;
  renderer: "webgl" | "dom";
  socketStatus: TermSocketStatus;
  /** Copies the emulator's selection, if any. Stable for the view's life. */
  copySelection: () => void;
  /** Clears the emulator and opens a new terminal on the session. */
  newShell: () => void;
}

export function useTerminalController({ sessionId, connected, fontSize, dark, socket, onCopied }: TerminalControllerOptions): TerminalController {
  const hostRef = useRef<HTMLDivElement>(null);
  const termRef = useRef<Terminal | null>(null);
  const fitRef = useRef<FitAddon | null>(null);
  const searchRef = useRef<SearchAddon | null>(null);
  /** The open terminal's id; null while none is open. Input goes only there. */
  const termIdRef = useRef<string | null>(null);
  const exits = useRef(new ExitBook());
  const copy = useRef(makeCopier(writeClipboard));
  // The latest callback, read when a copy finishes: the emulator is made once
  // and must not be remade when the caller passes a new function.
  const onCopiedRef = useRef(onCopied);
  useEffect(() => {
    onCopiedRef.current = onCopied;
  }, [onCopied]);

  const [ready, setReady] = useState(false);
  const [fits, setFits] = useState(false);
  const [phase, setPhase] = useState<Phase>("waiting");
  const [termId, setTermId] = useState<string | null>(null);
  const [exit, setExit] = useState<ExitInfo | null>(null);
  const [title, setTitle] = useState("");
  const [size, setSize] = useState<{ columns: number; rows: number } | null>(null);
  const [renderer, setRenderer] = useState<"webgl" | "dom">("dom");
  const [socketStatus, setSocketStatus] = useState<TermSocketStatus>(socket.status);

  const copySelection = useCallback(() => {
    const term = termRef.current;
    if (!term?.hasSelection()) return;
    copy.current(term.getSelection()).then(
      (wrote) => {
        if (wrote) onCopiedRef.current();
      },
      () => undefined, // The clipboard refused: nothing to tell beyond no notice.
    );
  }, []);

  // The emulator lives as long as the view.
  useEffect(() => {
    const host = hostRef.current;
    if (!host) return;
    let disposed = false;
    let cleanup: (() => void) | null = null;

    void fontReady().then(() => {
      if (disposed) return;
      const { term, renderer: chosen } = openEmulator(host, { fontSize, dark, onRenderer: setRenderer });
      setRenderer(chosen);
      const fit = new FitAddon();
      const search = new SearchAddon();
      term.loadAddon(fit);
      term.loadAddon(search);

      const subscriptions = [
        term.onData((data) => {
          const id = termIdRef.current;
          if (id) socket.input(id, data);
        }),
        term.onBinary((data) => {
          const id = termIdRef.current;
          if (id) socket.binaryInput(id, data);
        }),
        term.onResize(({ cols, rows }) => {
          setSize({ columns: cols, rows });
          const id = termIdRef.current;
          if (id) socket.resize(id, cols, rows);
        }),
        term.onTitleChange((t) => setTitle(t)),
      ];

      const refit = () => {
        const { width, height } = host.getBoundingClientRect();
        const usable = width >= MIN_WIDTH && height >= MIN_HEIGHT;
        if (usable) {
          try {
            fit.fit();
          } catch {
            // Not measurable yet (no character size): the next resize fits it.
          }
        }
        setFits(usable);
      };
      const observer = new ResizeObserver(refit);
      observer.observe(host);
      refit();

      const onMouseUp = () => {
        if (term.hasSelection()) copySelection();
      };
      const onContextMenu = (ev: MouseEvent) => {
        ev.preventDefault();
        if (!termIdRef.current) return;
        navigator.clipboard.readText().then(
          (text) => {
            // paste() wraps the text for bracketed paste when the shell asked for it.
            if (text && termIdRef.current) term.paste(text);
          },
          () => undefined,
        );
      };
      host.addEventListener("mouseup", onMouseUp);
      host.addEventListener("contextmenu", onContextMenu);

      termRef.current = term;
      fitRef.current = fit;
      searchRef.current = search;
      setSize({ columns: term.cols, rows: term.rows });
      setReady(true);

      cleanup = () => {
        observer.disconnect();
        host.removeEventListener("mouseup", onMouseUp);
        host.removeEventListener("contextmenu", onContextMenu);
        for (const s of subscriptions) s.dispose();
        termRef.current = null;
        fitRef.current = null;
        searchRef.current = null;
        term.dispose();
      };
    });

    return () => {
      disposed = true;
      cleanup?.();
    };
    // The emulator is made once; font size and theme follow in their own effects.
  }, [socket, copySelection]);

  useEffect(() => {
    const term = termRef.current;
    if (!term || term.options.fontSize === fontSize) return;
    term.options.fontSize = fontSize;
    try {
      fitRef.current?.fit();
    } catch {
      // Fitted on the next resize.
    }
  }, [fontSize, ready]);

  useEffect(() => {
    const term = termRef.current;
    if (term) term.options.theme = dark ? darkTheme : lightTheme;
  }, [dark, ready]);

  useEffect(() => socket.subscribe(setSocketStatus), [socket]);

  // The shell's end, reported by the program.
  useEffect(
    () =>
      on("term:exit", (info) => {
        if (exits.current.report(info, termIdRef.current) !== "ours") return;
        socket.detach(info.termId);
        termIdRef.current = null;
        setExit(info);
        setPhase("exited");
      }),
    [socket],
  );

  // Opening: once the session is connected and the view has a usable size.
  useEffect(() => {
    const term = termRef.current;
    if (!term || !shouldOpen({ phase, connected, fits, ready })) return;
    setPhase("opening");
    try {
      fitRef.current?.fit();
    } catch {
      // Opens with the emulator's present size.
    }
    TermService.Open(sessionId, term.cols, term.rows).then(
      (id) => {
        if (termRef.current !== term) {
          // The view went away while the terminal opened.
          TermService.Close(id).catch(() => undefined);
          return;
        }
        const early = exits.current.opened(id);
        setTermId(id);
        if (early) {
          setExit(early);
          setPhase("exited");
          return;
        }
        termIdRef.current = id;
        setPhase("open");
        term.focus();
        socket
          .attach(id, {
            write: (payload, processed) => term.write(payload, processed),
            size: () => ({ columns: term.cols, rows: term.rows }),
          })
          .catch((err: unknown) => writeError(term, err instanceof TermSocketError ? err.message : errorText(err)));
      },
      (err: unknown) => {
        if (termRef.current !== term) return;
        writeError(term, errorText(err));
        setPhase("failed");
      },
    );
  }, [phase, connected, fits, ready, sessionId, socket]);

  // Closing the tab: forget the terminal here, then close it in the program.
  useEffect(
    () => () => {
      const id = termIdRef.current;
      termIdRef.current = null;
      if (id) {
        socket.detach(id);
        TermService.Close(id).catch(() => undefined);
      }
    },
    [socket],
  );

  const newShell = useCallback(() => {
    termRef.current?.reset();
    setExit(null);
    setTitle("");
    setTermId(null);
    setPhase("waiting");
  }, []);

  return {
    hostRef,
    termRef,
    searchRef,
    ready,
    phase,
    termId,
    exit,
    title,
    size,
    renderer,
    socketStatus,
    copySelection,
    newShell,
  };
}

function writeError(term: Terminal, text: string | null): void {
  const output = errorOutput(text);
  if (output) term.write(output);
}
