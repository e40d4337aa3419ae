// The snippet runner inside a terminal tab: the snippets button above the
// terminal, the run dialog, the run's status bar with its controls, and the
// hook that feeds one run from the emulator.

import type { Terminal } from "@xterm/xterm";
import { CirclePause, CircleStop, FastForward, SquareCode, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import type { Snippet } from "../bridge/generated";
import { setState, useStore } from "../core/store";
import { snippetTexts } from "../pages/snippets/snippets";
import { Button, Dialog, IconButton, Menu, useMenu } from "../ui";
import { onRunRequest } from "./runRequests";
import "./snippetRun.css";
import { SnippetRun, prepareLines, type RunStatus, type StopReason } from "./snippetRunner";
import { feedRun, xtermScreen } from "./xtermScreen";

export const runTexts = {
  snippets: "Snippets",
  noSnippets: "No snippets yet. Add one on the Snippets page.",
  notReady: "The terminal isn't ready for input. Wait for the shell to start, then try again.",
  running: (s: RunStatus) => `${s.name}: line ${Math.min(s.typed + 1, s.total)} of ${s.total}`,
  typedAll: (s: RunStatus) => `${s.name}: typed all ${s.total} ${s.total === 1 ? "line" : "lines"}.`,
  waiting: {
    ready: "Typing…",
    busy: "Waiting for the prompt to come back.",
    fullscreen: "Waiting: a full-screen program holds the screen.",
    typed: "Waiting: finish or clear what you typed on the prompt line first.",
    foreign: "Paused: another shell's prompt appeared. Nothing more is typed unless you go on.",
  },
  asking: "Still no prompt after a long wait. Keep waiting?",
  keepWaiting: "Keep waiting",
  typeNow: "Type the next line now",
  typeNowTitle: "Type the next line now, without waiting for the prompt",
  typeHere: "Go on in this shell",
  typeNowBlocked: "Not while a full-screen program runs or you have typed on the line",
  stop: "Stop",
  dismiss: "Dismiss",
  stopped: (s: RunStatus) => `${s.name}: stopped after ${s.typed} of ${s.total} ${s.total === 1 ? "line" : "lines"}. ${stopWhy[s.stopReason ?? "user"]}`,
};

const stopWhy: Record<StopReason, string> = {
  user: "You stopped it.",
  interrupt: "You pressed Ctrl+C.",
  "own-command": "You typed a command of your own.",
  exited: "The shell exited.",
  disconnected: "The session is no longer connected.",
  closed: "The tab was closed.",
  replaced: "Another snippet started.",
};

export interface RunnerHookProps {
  /** The emulator, once it exists. */
  term: Terminal | null;
  /** Sends typed bytes to the open terminal; null while none is open. */
  send: ((data: string) => void) | null;
  /** The session is connected and the shell has not exited. */
  ready: boolean;
  /** Why `ready` went false while a run was going. */
  endReason: StopReason;
  tabKey: string | undefined;
}

/** One run per terminal view: starting, feeding and ending it. */
export function useSnippetRunner({ term, send, ready, endReason, tabKey }: RunnerHookProps) {
  const run = useRef<SnippetRun | null>(null);
  const [status, setStatus] = useState<RunStatus | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const sendRef = useRef(send);
  sendRef.current = send;

  // The emulator's output and the user's keys reach the run.
  useEffect(() => (term ? feedRun(term, () => run.current) : undefined), [term]);

  // The shell's end or the session's leaves nothing to type into.
  useEffect(() => {
    if (!ready) run.current?.stop(endReason);
  }, [ready, endReason]);

  // The tab closing.
  useEffect(() => () => run.current?.stop("closed"), []);

  const start = useCallback(
    (name: string, text: string) => {
      if (!term || !ready || !sendRef.current) {
        setNotice(runTexts.notReady);
        return;
      }
      run.current?.stop("replaced");
      if (tabKey) {
        // The run is watched in the terminal: a files-only tab shows it again.
        setState((s) => (s.layouts[tabKey] === "files" ? { layouts: { ...s.layouts, [tabKey]: "split" } } : {}));
      }
      setNotice(null);
      const next = new SnippetRun({
        name,
        text,
        screen: xtermScreen(term),
        send: (data) => sendRef.current?.(data),
        onStatus: setStatus,
      });
      run.current = next;
      next.start();
      term.focus();
    },
    [term, ready, tabKey],
  );

  const dismiss = useCallback(() => {
    if (run.current?.active) return;
    run.current = null;
    setStatus(null);
  }, []);

  return { status, notice, setNotice, start, run, dismiss };
}

/** The bar above the terminal while a run goes, and its outcome after. */
export function RunStatusBar({
  status,
  run,
  onDismiss,
}: {
  status: RunStatus;
  run: SnippetRun | null;
  onDismiss: () => void;
}) {
  const active = status.phase === "waiting" || status.phase === "asking" || status.phase === "foreign";
  // Finished runs clear themselves after a while; stopped ones wait to be read.
  useEffect(() => {
    if (status.phase !== "done") return;
    const timer = setTimeout(onDismiss, 4000);
    return () => clearTimeout(timer);
  }, [status.phase, onDismiss]);

  const canTypeNow = run?.canTypeNow() ?? false;
  let text: string;
  if (status.phase === "done") text = runTexts.typedAll(status);
  else if (status.phase === "stopped") text = runTexts.stopped(status);
  else if (status.phase === "asking") text = `${runTexts.running(status)}. ${runTexts.asking}`;
  else text = `${runTexts.running(status)}. ${runTexts.waiting[status.waitingFor ?? "busy"]}`;

  return (
    <div
      className={`snippet-run-bar snippet-run-${status.phase}`}
      role="status"
      data-testid="snippet-run-status"
      data-phase={status.phase}
      data-typed={status.typed}
      data-total={status.total}
    >
      <span className="snippet-run-icon" aria-hidden="true">
        {status.phase === "foreign" ? <CirclePause size={15} /> : <SquareCode size={15} />}
      </span>
      <span className="snippet-run-text">{text}</span>
      {active && (
        <span className="snippet-run-actions">
          {status.phase === "asking" && (
            <Button kind="secondary" onClick={() => run?.keepWaiting()} data-testid="snippet-run-keep-waiting">
              {runTexts.keepWaiting}
            </Button>
          )}
          <Button
            kind="ghost"
            icon={FastForward}
            disabled={!canTypeNow}
            title={canTypeNow ? runTexts.typeNowTitle : runTexts.typeNowBlocked}
            onClick={() => run?.typeNow()}
            data-testid="snippet-run-type-now"
          >
            {status.phase === "foreign" ? runTexts.typeHere : runTexts.typeNow}
          </Button>
          <Button kind="danger" icon={CircleStop} onClick={() => run?.stop("user")} data-testid="snippet-run-stop">
            {runTexts.stop}
          </Button>
        </span>
      )}
      {!active && <IconButton icon={X} label={runTexts.dismiss} onClick={onDismiss} />}
    </div>
  );
}

/** The snippets button of the terminal header: pick a snippet, then the run dialog. */
export function SnippetsButton({ onPick }: { onPick: (snippet: Snippet) => void }) {
  const snippets = useStore((s) => s.snippets.value);
  const menu = useMenu();
  const button = useRef<HTMLButtonElement>(null);
  const open = () => {
    if (!button.current) return;
    menu.openBelow(
      button.current,
      snippets.length === 0
        ? [{ label: runTexts.noSnippets }]
        : snippets.map((s) => ({
            label: s.name,
            icon: SquareCode,
            onSelect: () => onPick(s),
            testId: "terminal-snippet-choice",
          })),
    );
  };
  return (
    <>
      <IconButton ref={button} icon={SquareCode} label={runTexts.snippets} aria-haspopup="menu" data-testid="terminal-snippets" onClick={open} />
      {menu.menu && <Menu at={menu.menu.at} entries={menu.menu.entries} onClose={menu.close} label={runTexts.snippets} minWidth={220} />}
    </>
  );
}

/** "Run <name>": an editable copy of the commands for this run only. */
export function RunSnippetDialog({
  snippet,
  ready,
  onRun,
  onClose,
}: {
  snippet: Snippet;
  ready: boolean;
  onRun: (text: string) => void;
  onClose: () => void;
}) {
  const [text, setText] = useState(snippet.contents);
  const runnable = ready && prepareLines(text).length > 0;
  const submit = () => {
    if (!runnable) return;
    onClose();
    // After the dialog has closed and handed the focus back, so the run's
    // terminal keeps the focus it takes.
    setTimeout(() => onRun(text), 0);
  };
  return (
    <Dialog
      title={snippetTexts.runTitle(snippet.name)}
      onClose={onClose}
      onSubmit={submit}
      testId="run-snippet-dialog"
      wide
      actions={
        <>
          <Button kind="ghost" onClick={onClose}>
            {snippetTexts.cancel}
          </Button>
          <Button
            kind="primary"
            type="submit"
            disabled={!runnable}
            title={ready ? snippetTexts.runReadyTitle : snippetTexts.runNotReadyTitle}
            data-testid="run-snippet-submit"
            data-autofocus
          >
            {snippetTexts.run}
          </Button>
        </>
      }
    >
      <div className="dialog-stack">
        <textarea
          className="field-textarea"
          wrap="off"
          spellCheck={false}
          aria-label={snippetTexts.commands}
          value={text}
          data-testid="run-snippet-commands"
          onChange={(ev) => setText(ev.target.value)}
          onKeyDown={(ev) => {
            if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey)) {
              ev.preventDefault();
              submit();
            }
          }}
        />
        <p className="details-note">{snippetTexts.runNoteEdit}</p>
      </div>
    </Dialog>
  );
}

/** Lets the snippets page hand a snippet to this tab. */
export function useRunRequests(tabKey: string | undefined, onRequest: (snippet: Snippet) => void) {
  const handler = useRef(onRequest);
  handler.current = onRequest;
  useEffect(() => {
    if (!tabKey) return;
    return onRunRequest(tabKey, (s) => handler.current(s));
  }, [tabKey]);
}
