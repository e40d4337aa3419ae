// One terminal tab's view: the xterm.js emulator that the terminal
// controller keeps, a header with the shell's title, exit and socket state,
// the find bar and font size, and the snippet runner on top of the shell.

import { useCallback, useEffect, useState } from "react";
import type { SessionInfo, Snippet } from "../bridge/generated";
import { onCommand, runCommand } from "../core/commands";
import { texts } from "../texts";
import { exitText, shellTitle } from "./display";
import { FindBar } from "./FindBar";
import { newShellOffer, placeholderText, showsPlaceholder, socketProblem } from "./lifecycle";
import { RunSnippetDialog, RunStatusBar, SnippetsButton, runTexts, useRunRequests, useSnippetRunner } from "./SnippetRun";
import type { TermSocket } from "./socket";
import { useTerminalController } from "./useTerminalController";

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

export function TerminalView({ sessionId, session, active, fontSize, dark, socket, tabKey }: TerminalViewProps) {
  const [notice, setNotice] = useState<string | null>(null);
  const [findOpen, setFindOpen] = useState(false);
  const [findRequest, setFindRequest] = useState(0);
  const [runSnippet, setRunSnippet] = useState<Snippet | null>(null);

  const connected = session?.state === "connected";
  const onCopied = useCallback(() => setNotice(texts.selectionCopied), []);
  const term = useTerminalController({ sessionId, connected, fontSize, dark, socket, onCopied });
  const { phase, termId, exit, termRef, searchRef, copySelection } = term;

  const shellReady = phase === "open" && connected;
  const runner = useSnippetRunner({
    term: term.ready ? termRef.current : null,
    send: shellReady && termId ? (data: string) => socket.input(termId, data) : null,
    ready: shellReady,
    endReason: phase === "exited" ? "exited" : "disconnected",
    tabKey,
  });
  useRunRequests(tabKey, setRunSnippet);

  useEffect(() => {
    if (notice === null) return;
    const timer = setTimeout(() => setNotice(null), 2000);
    return () => clearTimeout(timer);
  }, [notice]);

  const openFind = useCallback(() => {
    setFindOpen(true);
    setFindRequest((n) => n + 1);
  }, []);

  const closeFind = useCallback(() => {
    setFindOpen(false);
    searchRef.current?.clearDecorations();
    termRef.current?.focus();
  }, [searchRef, termRef]);

  useEffect(() => {
    if (!active) return;
    const offs = [onCommand("find", openFind), onCommand("terminal.copy", copySelection)];
    return () => offs.forEach((off) => off());
  }, [active, openFind, copySelection]);

  useEffect(() => {
    if (active && phase === "open") termRef.current?.focus();
  }, [active, phase, termRef]);

  const newShell = newShellOffer(phase, connected);
  const problem = socketProblem(phase, term.socketStatus);

  return (
    <section
      className="terminal-view"
      data-testid="terminal"
      data-phase={phase}
      data-term-id={termId ?? ""}
      data-columns={term.size?.columns ?? ""}
      data-rows={term.size?.rows ?? ""}
      data-renderer={term.renderer}
    >
      <header className="terminal-header">
        <span className="terminal-title" data-testid="terminal-title">
          {shellTitle(term.title)}
        </span>
        {newShell.shown && (
          <button type="button" data-testid="terminal-new-shell" disabled={!newShell.enabled} onClick={term.newShell}>
            {texts.newShell}
          </button>
        )}
        {exit && (
          <span className="terminal-exit" data-testid="terminal-exit" data-reason={exit.reason}>
            {exitText(exit, session?.state)}
          </span>
        )}
        {problem && (
          <span className="terminal-problem" role="status" data-testid="terminal-socket-problem">
            {problem}
          </span>
        )}
        {notice && (
          <span className="terminal-notice" role="status" data-testid="terminal-notice">
            {notice}
          </span>
        )}
        <span className="terminal-tools">
          <SnippetsButton onPick={setRunSnippet} />
          <FindBar open={findOpen} focusRequest={findRequest} onOpen={openFind} onClose={closeFind} searchRef={searchRef} />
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
        <div className="terminal-host" ref={term.hostRef} data-testid="terminal-host" />
        {showsPlaceholder(phase) && (
          <div className="terminal-placeholder" role="status" data-testid="terminal-placeholder">
            {placeholderText(session)}
          </div>
        )}
      </div>
    </section>
  );
}
