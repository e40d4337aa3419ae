// One terminal tab's content: the session bar (state, failure, log, layout,
// Disconnect), the connection log, the terminal and the file panes' place.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Columns2, FolderOpen, ScrollText, SquareTerminal, Unplug } from "lucide-react";
import { SessionService, on, type SessionInfo, type SessionLogEvent } from "../bridge/generated";
import { errorText } from "../core/errors";
import { sessionEnded, sessionProblem, shownState, stateBadge, stateLabel } from "../core/sessions";
import type { TabLayout } from "../core/store";
import { usePref } from "../core/usePref";
import { FilePanes } from "../files/FilePanes";
import { clampSplit, PANE_HEIGHTS_PREF, readPaneHeights } from "../files/paneHeights";
import { fileTexts } from "../files/texts";
import { getTermSocket } from "../term/runtime";
import { TerminalView } from "../term/TerminalView";
import { texts } from "../texts";
import "./session.css";
import { Button, IconButton } from "../ui";
import {
  addLogEvent,
  applyFetchedLog,
  asLogEntry,
  asLogList,
  failFetchedLog,
  formatLogTime,
  loadingLog,
  logLevelLabel,
  type SessionLogState,
} from "./sessionLog";

interface SessionPanelProps {
  tabKey: string;
  sessionId: string;
  info: SessionInfo | undefined;
  active: boolean;
  layout: TabLayout;
  onLayout: (layout: TabLayout) => void;
  /** Whether this panel shows its session's connection log. */
  logOpen: boolean;
  onToggleLog: () => void;
  fontSize: number;
  dark: boolean;
  socket: ReturnType<typeof getTermSocket>;
}

const layouts: { layout: TabLayout; icon: typeof SquareTerminal; label: string }[] = [
  { layout: "terminal", icon: SquareTerminal, label: texts.layoutTerminal },
  { layout: "split", icon: Columns2, label: texts.layoutSplit },
  { layout: "files", icon: FolderOpen, label: texts.layoutFiles },
];

export function SessionPanel({ tabKey, sessionId, info, active, layout, onLayout, logOpen, onToggleLog, fontSize, dark, socket }: SessionPanelProps) {
  const state = info?.state ?? "";
  const shown = shownState(info);
  // A failed attempt's message fills the terminal's place, whole; the bar
  // repeats it only when the terminal is out of view.
  const problem = state === "failed" && layout !== "files" ? null : sessionProblem(info);
  const [disconnectProblem, setDisconnectProblem] = useState<string | null>(null);
  const logId = `session-log-${sessionId}`;
  const disconnect = () => {
    setDisconnectProblem(null);
    SessionService.Disconnect(sessionId).catch((err: unknown) => setDisconnectProblem(errorText(err)));
  };
  return (
    <section className="session-panel" hidden={!active} data-testid="session-panel" data-session-id={sessionId} data-layout={layout}>
      <div className="session-bar">
        <span className={`badge badge-${stateBadge(shown)}`} aria-hidden="true" />
        <span className="session-target">{info?.target}</span>
        <span className="session-state" data-testid="session-state">
          {stateLabel(shown)}
        </span>
        {/* One line whatever its length: the bar keeps its height, the full text is the tooltip. */}
        {(problem ?? disconnectProblem) && (
          <span className="error session-error" role="alert" data-testid="session-error" title={problem ?? disconnectProblem ?? undefined}>
            {problem ?? disconnectProblem}
          </span>
        )}
        <span className="session-actions">
          <span className="segmented" role="group" aria-label={texts.layoutLabel}>
            {layouts.map((l) => (
              <IconButton
                key={l.layout}
                icon={l.icon}
                label={l.label}
                aria-pressed={layout === l.layout}
                data-testid={`layout-${l.layout}`}
                onClick={() => onLayout(l.layout)}
              />
            ))}
          </span>
          <Button
            kind="ghost"
            icon={ScrollText}
            data-testid="session-log-toggle"
            aria-pressed={logOpen}
            aria-controls={logOpen ? logId : undefined}
            onClick={onToggleLog}
          >
            {logOpen ? texts.hideLog : texts.showLog}
          </Button>
          <Button
            kind="ghost"
            icon={Unplug}
            className="session-disconnect"
            data-testid="session-disconnect"
            disabled={sessionEnded(state)}
            onClick={disconnect}
          >
            {texts.disconnect}
          </Button>
        </span>
      </div>
      {logOpen && <SessionLogView id={logId} sessionId={sessionId} />}
      <div className="session-body">
        {/* The terminal stays open while the files fill the tab. */}
        <div className="session-term" hidden={layout === "files"}>
          <TerminalView tabKey={tabKey} sessionId={sessionId} session={info} active={active} fontSize={fontSize} dark={dark} socket={socket} />
        </div>
        {layout !== "terminal" && <FileArea tabKey={tabKey} sessionId={sessionId} active={active} split={layout === "split"} sessionEnded={sessionEnded(state)} />}
      </div>
    </section>
  );
}

/** The file panes below the terminal (split) or filling the tab, with the splitter between. */
function FileArea({ tabKey, sessionId, active, split, sessionEnded }: { tabKey: string; sessionId: string; active: boolean; split: boolean; sessionEnded: boolean }) {
  const [heights, setHeights] = usePref(PANE_HEIGHTS_PREF, readPaneHeights);
  const box = useRef<HTMLDivElement>(null);
  const [dragged, setDragged] = useState<number | null>(null);
  const bodyHeight = () => box.current?.parentElement?.clientHeight ?? 600;
  const height = split ? (dragged ?? (heights.split !== undefined ? clampSplit(heights.split, bodyHeight()) : undefined)) : undefined;

  const startDrag = (ev: React.PointerEvent<HTMLDivElement>) => {
    ev.preventDefault();
    const startY = ev.clientY;
    const start = box.current?.clientHeight ?? 0;
    let latest = start;
    const move = (e: PointerEvent) => {
      latest = clampSplit(start - (e.clientY - startY), bodyHeight());
      setDragged(latest);
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      setHeights(JSON.stringify({ ...heights, split: latest }));
      setDragged(null);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  return (
    <>
      {split && <div className="pane-splitter" role="separator" aria-orientation="horizontal" aria-label={fileTexts.resizePanes} onPointerDown={startDrag} />}
      <div ref={box} className="file-panes" data-testid="file-panes" style={height !== undefined ? { flex: `0 0 ${height}px` } : undefined}>
        <FilePanes tabKey={tabKey} sessionId={sessionId} active={active} sessionEnded={sessionEnded} />
      </div>
    </>
  );
}

/** The session's connection log: the program's ring log, then its lines as they arrive. */
function SessionLogView({ id, sessionId }: { id: string; sessionId: string }) {
  const [log, setLog] = useState<SessionLogState>(loadingLog);
  const scroller = useRef<HTMLDivElement>(null);
  /** Whether the view follows new lines: until the reader scrolls up. */
  const following = useRef(true);

  useEffect(() => {
    let live = true;
    setLog(loadingLog);
    // Listen before fetching, so that no line falls between the two.
    const off = on("session:log", (payload) => {
      const event = payload as Partial<SessionLogEvent> | null;
      if (event?.id !== sessionId) return;
      const entry = asLogEntry(event.entry);
      if (entry) setLog((s) => addLogEvent(s, entry));
    });
    SessionService.Log(sessionId).then(
      (list) => {
        if (!live) return;
        const entries = asLogList(list);
        setLog((s) => (entries ? applyFetchedLog(s, entries) : failFetchedLog(s, texts.genericError)));
      },
      (err: unknown) => {
        if (live) setLog((s) => failFetchedLog(s, errorText(err)));
      },
    );
    return () => {
      live = false;
      off();
    };
  }, [sessionId]);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [log.entries]);

  const onScroll = () => {
    const el = scroller.current;
    if (el) following.current = el.scrollHeight - el.scrollTop - el.clientHeight < 8;
  };

  return (
    <section id={id} className="session-log" data-testid="session-log" aria-label={texts.logLabel}>
      {log.problem && (
        <p className="error" role="alert" data-testid="session-log-error">
          {log.problem}
        </p>
      )}
      {log.pending && <p className="session-log-note">{texts.logLoading}</p>}
      {!log.pending && !log.problem && log.entries.length === 0 && <p className="session-log-note">{texts.logEmpty}</p>}
      <div className="session-log-scroll" ref={scroller} onScroll={onScroll}>
        <table>
          <thead className="visually-hidden">
            <tr>
              <th scope="col">{texts.logTime}</th>
              <th scope="col">{texts.logLevel}</th>
              <th scope="col">{texts.logMessage}</th>
            </tr>
          </thead>
          <tbody>
            {log.entries.map((entry, i) => (
              <tr key={i} data-testid="session-log-line" data-level={entry.level}>
                <td className="session-log-time">
                  <time dateTime={entry.time}>{formatLogTime(entry.time)}</time>
                </td>
                <td className="session-log-level">{logLevelLabel(entry.level)}</td>
                <td className="session-log-message">{entry.message}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </section>
  );
}
