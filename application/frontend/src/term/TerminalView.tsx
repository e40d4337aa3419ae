// One terminal tab's view: an xterm.js emulator fed from the page's terminal
// socket. It opens a terminal on the session once the session is connected
// and the view has a usable size, attaches it, and shows the shell's exit.

import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon, type ISearchOptions } from "@xterm/addon-search";
import type { Terminal } from "@xterm/xterm";
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { TermService, on, type ExitInfo, type SessionInfo, type Snippet } from "../bridge/generated";
import { onCommand, runCommand } from "../core/commands";
import { errorText } from "../core/errors";
import { sessionProblem, stateLabel } from "../core/sessions";
import { texts } from "../texts";
import { exitText, makeCopier, shellTitle } from "./display";
import { RunSnippetDialog, RunStatusBar, SnippetsButton, runTexts, useRunRequests, useSnippetRunner } from "./SnippetRun";
import { TermSocketError, type TermSocket, type TermSocketStatus } from "./socket";
import { darkTheme, fontReady, lightTheme, openEmulator } from "./emulator";

const searchOptions: ISearchOptions = {
  decorations: {
    matchBackground: "#6b5a2a",
    matchOverviewRuler: "#d4b24c",
    activeMatchBackground: "#b3862d",
    activeMatchColorOverviewRuler: "#ffcc55",
  },
};

/** The smallest element, in pixels, that the emulator is fitted to. */
const MIN_WIDTH = 40;
const MIN_HEIGHT = 20;

type Phase = "waiting" | "opening" | "open" | "failed" | "exited";

export interface TerminalViewProps {
  sessionId: string;
  session: SessionInfo | undefined;
  /** The visible tab: only it answers the find and copy commands. */
  active: boolean;
  fontSize: number;
  dark: boolean;
  socket: TermSocket;
  /** The tab this view belongs to: snippets are run in a tab. */
  tabKey?: string;
}

const writeClipboard = (text: string) => navigator.clipboard.writeText(text);

export function TerminalView({ sessionId, session, active, fontSize, dark, socket, tabKey }: TerminalViewProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  const findInputRef = useRef<HTMLInputElement>(null);
  const termRef = useRef<Terminal | null>(null);
  const fitRef = useRef<FitAddon | null>(null);
  const searchRef = useRef<SearchAddon | null>(null);
  /** The open terminal's id; null while none is open. */
  const termIdRef = useRef<string | null>(null);
  /** Exits that arrived before `Open` answered (a shell that ends at once). */
  const earlyExits = useRef(new Map<string, ExitInfo>());
  const copy = useRef(makeCopier(writeClipboard));

  const [ready, setReady] = useState(false);
  const [fits, setFits] = useState(false);
  const [phase, setPhase] = useState<Phase>("waiting");
  const [termId, setTermId] = useState<string | null>(null);
  const [exit, setExit] = useState<ExitInfo | null>(null);
  const [title, setTitle] = useState("");
  const [size, setSize] = useState<{ columns: number; rows: number } | null>(null);
  const [renderer, setRenderer] = useState<"webgl" | "dom">("dom");
  const [socketStatus, setSocketStatus] = useState<TermSocketStatus>(socket.status);
  const [findOpen, setFindOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [notice, setNotice] = useState<string | null>(null);

  const connected = session?.state === "connected";
  const [runSnippet, setRunSnippet] = useState<Snippet | null>(null);
  const shellReady = phase === "open" && connected;
  const runner = useSnippetRunner({
    term: ready ? termRef.current : null,
    send: shellReady && termId ? (data: string) => socket.input(termId, data) : null,
    ready: shellReady,
    endReason: phase === "exited" ? "exited" : "disconnected",
    tabKey,
  });
  useRunRequests(tabKey, setRunSnippet);

  const showNotice = useCallback((text: string) => {
    setNotice(text);
  }, []);

  useEffect(() => {
    if (notice === null) return;
    const timer = setTimeout(() => setNotice(null), 2000);
    return () => clearTimeout(timer);
  }, [notice]);

  const copySelection = useCallback(() => {
    const term = termRef.current;
    if (!term?.hasSelection()) return;
    copy.current(term.getSelection()).then(
      (wrote) => {
        if (wrote) showNotice(texts.selectionCopied);
      },
      () => undefined, // The clipboard refused: nothing to tell beyond no notice.
    );
  }, [showNotice]);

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
        if (typeof info?.termId !== "string") return;
        if (info.termId !== termIdRef.current) {
          earlyExits.current.set(info.termId, info);
          return;
        }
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
    if (phase !== "waiting" || !connected || !fits || !ready || !term) return;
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
        const early = earlyExits.current.get(id);
        earlyExits.current.clear();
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

  const openFind = useCallback(() => {
    setFindOpen(true);
    // The input exists after this render.
    setTimeout(() => findInputRef.current?.focus(), 0);
  }, []);

  const closeFind = useCallback(() => {
    setFindOpen(false);
    searchRef.current?.clearDecorations();
    termRef.current?.focus();
  }, []);

  useEffect(() => {
    if (!active) return;
    const offs = [onCommand("find", openFind), onCommand("terminal.copy", copySelection)];
    return () => offs.forEach((off) => off());
  }, [active, openFind, copySelection]);

  useEffect(() => {
    if (active && phase === "open") termRef.current?.focus();
  }, [active, phase]);

  const onFindKey = (ev: KeyboardEvent<HTMLInputElement>) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      if (ev.shiftKey) searchRef.current?.findPrevious(query, searchOptions);
      else searchRef.current?.findNext(query, searchOptions);
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      closeFind();
    }
  };

  const newShell = () => {
    termRef.current?.reset();
    setExit(null);
    setTitle("");
    setTermId(null);
    setPhase("waiting");
  };

  const showPlaceholder = phase === "waiting" || phase === "opening";
  const placeholder = placeholderText(session);
  const socketProblem =
    phase === "open" && socketStatus.state !== "ready"
      ? (socketStatus.problem ?? texts.termReconnecting)
      : null;

  return (
    <section
      className="terminal-view"
      data-testid="terminal"
      data-phase={phase}
      data-term-id={termId ?? ""}
      data-columns={size?.columns ?? ""}
      data-rows={size?.rows ?? ""}
      data-renderer={renderer}
    >
      <header className="terminal-header">
        <span className="terminal-title" data-testid="terminal-title">
          {shellTitle(title)}
        </span>
        {(phase === "exited" || phase === "failed") && (
          <button type="button" data-testid="terminal-new-shell" disabled={!connected} onClick={newShell}>
            {texts.newShell}
          </button>
        )}
        {exit && (
          <span className="terminal-exit" data-testid="terminal-exit" data-reason={exit.reason}>
            {exitText(exit)}
          </span>
        )}
        {socketProblem && (
          <span className="terminal-problem" role="status" data-testid="terminal-socket-problem">
            {socketProblem}
          </span>
        )}
        {notice && (
          <span className="terminal-notice" role="status" data-testid="terminal-notice">
            {notice}
          </span>
        )}
        <span className="terminal-tools">
          <SnippetsButton onPick={setRunSnippet} />
          {findOpen ? (
            <span className="find-bar">
              <input
                ref={findInputRef}
                type="search"
                aria-label={texts.find}
                placeholder={texts.findPlaceholder}
                data-testid="terminal-find-input"
                value={query}
                onChange={(ev) => setQuery(ev.target.value)}
                onKeyDown={onFindKey}
              />
              <button type="button" title={texts.findPrevious} onClick={() => searchRef.current?.findPrevious(query, searchOptions)}>
                ↑
              </button>
              <button type="button" title={texts.findNext} onClick={() => searchRef.current?.findNext(query, searchOptions)}>
                ↓
              </button>
              <button type="button" onClick={closeFind}>
                {texts.closeFind}
              </button>
            </span>
          ) : (
            <button type="button" title={texts.findButtonTitle} onClick={openFind}>
              {texts.find}
            </button>
          )}
          <span className="font-size" aria-label={texts.fontSize}>
            {texts.fontSize}
            <button type="button" onClick={() => runCommand("font.smaller")}>
              {texts.fontSmaller}
            </button>
            <span data-testid="terminal-font-size">{texts.fontSizeValue(fontSize)}</span>
            <button type="button" onClick={() => runCommand("font.bigger")}>
              {texts.fontBigger}
            </button>
          </span>
        </span>
      </header>
      {runner.status && <RunStatusBar status={runner.status} run={runner.run.current} onDismiss={runner.dismiss} />}
      {runner.notice && (
        <p className="snippet-run-bar snippet-run-stopped" role="alert" data-testid="snippet-run-notice">
          <span className="snippet-run-text">{runner.notice}</span>
          <button type="button" className="link-button" onClick={() => runner.setNotice(null)}>
            {runTexts.dismiss}
          </button>
        </p>
      )}
      {runSnippet && (
        <RunSnippetDialog
          snippet={runSnippet}
          ready={shellReady}
          onRun={(text) => runner.start(runSnippet.name, text)}
          onClose={() => setRunSnippet(null)}
        />
      )}
      <div className="terminal-body">
        <div className="terminal-host" ref={hostRef} data-testid="terminal-host" />
        {showPlaceholder && (
          <div className="terminal-placeholder" data-testid="terminal-placeholder">
            {placeholder}
          </div>
        )}
      </div>
    </section>
  );
}

/** What stands in for the emulator until the terminal is open. */
function placeholderText(session: SessionInfo | undefined): string {
  if (session?.state === "failed") return sessionProblem(session) ?? texts.connectFailed;
  return `${stateLabel(session?.state ?? "")}…`;
}

/** Writes a failure into the emulator in red, as plain text: control characters are dropped. */
function writeError(term: Terminal, text: string | null): void {
  if (!text) return;
  const plain = text.replace(/\r?\n/g, "\n").replace(/[\x00-\x09\x0b-\x1f\x7f-\x9f]/g, "");
  term.write(`\x1b[31m${plain.replace(/\n/g, "\r\n")}\x1b[0m\r\n`);
}
