import { useCallback, useEffect, useLayoutEffect, useRef, useState, type FormEvent, type RefObject } from "react";
import { SessionService, on, type SessionInfo, type SessionLogEvent } from "./bridge/generated";
import { commandForKey, onCommand, repeatsWhenHeld, runCommand } from "./commands";
import { Diagnostics } from "./Diagnostics";
import { errorText } from "./errors";
import {
  FONT_SIZE_KEY,
  THEME_KEY,
  nextFontSize,
  readFontSize,
  readTheme,
  storageGet,
  storageSet,
  type Theme,
} from "./prefs";
import { PromptHost } from "./prompts/PromptDialogs";
import { markBridgeReady } from "./readiness";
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
import { sessionEnded, sessionProblem, stateBadge, stateLabel, tabStateLabel } from "./sessions";
import {
  closeTab,
  connectOrigin,
  duplicateActiveTab,
  emptyTabs,
  openTab,
  takeClosed,
  type Connectors,
  type TabOrigin,
  type TabState,
} from "./tabs";
import { getTermSocket } from "./term/runtime";
import { TerminalView } from "./term/TerminalView";
import { texts } from "./texts";

/**
 * How closed tabs connect again. Tabs opened from saved hosts will add a
 * `profile` connector here (SessionService.Connect with the profile id).
 */
const connectors: Connectors = {
  quick: (text) => SessionService.QuickConnect(text),
  profile: (profileId) => SessionService.Connect(profileId),
};

const isMac = typeof navigator !== "undefined" && /Mac/.test(navigator.platform);

function isSessionInfo(value: unknown): value is SessionInfo {
  if (typeof value !== "object" || value === null) return false;
  const info = value as Partial<SessionInfo>;
  return typeof info.id === "string" && typeof info.state === "string";
}

/** Whether the page's own context menu may show on this element (editable inputs only). */
function allowsContextMenu(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement) return !target.readOnly;
  if (target instanceof HTMLInputElement) return !target.readOnly && target.type !== "button" && target.type !== "checkbox";
  return false;
}

export function App() {
  const socket = getTermSocket();
  const [sessions, setSessions] = useState<ReadonlyMap<string, SessionInfo>>(new Map());
  const [tabState, setTabState] = useState<TabState>(emptyTabs);
  const [logOpen, setLogOpen] = useState(false);
  const [reopenProblem, setReopenProblem] = useState<string | null>(null);
  const [fontSize, setFontSize] = useState(() => readFontSize(storageGet(FONT_SIZE_KEY)));
  const [theme, setTheme] = useState<Theme>(() => readTheme(storageGet(THEME_KEY)));
  const [systemDark, setSystemDark] = useState(() => globalThis.matchMedia?.("(prefers-color-scheme: dark)").matches ?? true);
  const quickInput = useRef<HTMLInputElement>(null);

  const dark = theme === "dark" || (theme === "system" && systemDark);
  const { tabs, activeKey } = tabState;

  // Commands and keys act on the latest tabs and sessions, even between renders.
  const tabsRef = useRef(tabState);
  const sessionsRef = useRef(sessions);
  useEffect(() => {
    sessionsRef.current = sessions;
  }, [sessions]);
  const commitTabs = useCallback((next: TabState) => {
    tabsRef.current = next;
    setTabState(next);
  }, []);

  // Sessions: the list once, then every state change.
  useEffect(() => {
    const off = on("session:state", (payload) => {
      if (isSessionInfo(payload)) setSessions((m) => new Map(m).set(payload.id, payload));
    });
    SessionService.List().then(
      (list) => {
        markBridgeReady();
        if (!Array.isArray(list)) return;
        setSessions((m) => {
          const next = new Map(m);
          // An event that already arrived is newer than the list.
          for (const info of list) if (isSessionInfo(info) && !next.has(info.id)) next.set(info.id, info);
          return next;
        });
      },
      () => undefined, // Diagnostics shows a broken bridge.
    );
    return off;
  }, []);

  const addTab = useCallback(
    (sessionId: string, origin: TabOrigin) => commitTabs(openTab(tabsRef.current, sessionId, origin)),
    [commitTabs],
  );

  const setActiveKey = useCallback(
    (key: string) => commitTabs({ ...tabsRef.current, activeKey: key }),
    [commitTabs],
  );

  const removeTab = useCallback(
    (key: string) => {
      const { state, disconnect } = closeTab(tabsRef.current, key);
      if (state === tabsRef.current) return;
      commitTabs(state);
      // The view closes its own terminal as it goes; the connection goes with its last tab.
      if (disconnect && !sessionEnded(sessionsRef.current.get(disconnect)?.state)) {
        SessionService.Disconnect(disconnect).catch(() => undefined);
      }
    },
    [commitTabs],
  );

  const reopenTab = useCallback(() => {
    const { state, origin } = takeClosed(tabsRef.current);
    if (!origin) return;
    commitTabs(state);
    setReopenProblem(null);
    connectOrigin(origin, connectors).then(
      (sessionId) => commitTabs(openTab(tabsRef.current, sessionId, origin)),
      (err: unknown) => {
        const problem = errorText(err);
        if (problem) setReopenProblem(texts.reopenFailed(problem));
      },
    );
  }, [commitTabs]);

  const toggleLog = useCallback(() => {
    if (tabsRef.current.activeKey) setLogOpen((open) => !open);
  }, []);

  const switchTab = useCallback(
    (step: number) => {
      const { tabs: list, activeKey: key } = tabsRef.current;
      if (list.length === 0) return;
      const at = Math.max(0, list.findIndex((t) => t.key === key));
      setActiveKey(list[(at + step + list.length) % list.length]!.key);
    },
    [setActiveKey],
  );

  // Commands of the frame.
  useEffect(() => {
    const offs = [
      onCommand("tab.quick", () => quickInput.current?.focus()),
      onCommand("tab.close", () => {
        const key = tabsRef.current.activeKey;
        if (key) removeTab(key);
      }),
      onCommand("tab.reopen", reopenTab),
      onCommand("tab.duplicate", () =>
        commitTabs(duplicateActiveTab(tabsRef.current, (id) => sessionsRef.current.get(id)?.state)),
      ),
      onCommand("log.toggle", toggleLog),
      onCommand("tab.next", () => switchTab(1)),
      onCommand("tab.prev", () => switchTab(-1)),
      ...Array.from({ length: 9 }, (_, i) =>
        onCommand(`tab.${i + 1}`, () => {
          const list = tabsRef.current.tabs;
          // tab.9 is always the last tab.
          const tab = i === 8 ? list[list.length - 1] : list[i];
          if (tab) setActiveKey(tab.key);
        }),
      ),
      ...["font.bigger", "font.smaller", "font.reset"].map((name) =>
        onCommand(name, () =>
          setFontSize((size) => {
            const next = nextFontSize(size, name);
            storageSet(FONT_SIZE_KEY, String(next));
            return next;
          }),
        ),
      ),
      ...(["dark", "light", "system"] as const).map((t) =>
        onCommand(`theme.${t}`, () => {
          storageSet(THEME_KEY, t);
          setTheme(t);
        }),
      ),
    ];
    return () => offs.forEach((off) => off());
  }, [commitTabs, removeTab, reopenTab, setActiveKey, switchTab, toggleLog]);

  // Keys are caught on the window before any element (the emulator included) sees them.
  useEffect(() => {
    const onKeyDown = (ev: KeyboardEvent) => {
      const command = commandForKey(ev, isMac);
      if (!command) return;
      if (ev.repeat && !repeatsWhenHeld(command)) {
        ev.preventDefault();
        ev.stopPropagation();
        return;
      }
      if (runCommand(command)) {
        ev.preventDefault();
        ev.stopPropagation();
      }
    };
    const onContextMenu = (ev: MouseEvent) => {
      if (!allowsContextMenu(ev.target)) ev.preventDefault();
    };
    const onStorage = (ev: StorageEvent) => {
      if (ev.key === FONT_SIZE_KEY) setFontSize(readFontSize(ev.newValue));
      if (ev.key === THEME_KEY) setTheme(readTheme(ev.newValue));
    };
    const media = globalThis.matchMedia?.("(prefers-color-scheme: dark)");
    const onMedia = (ev: MediaQueryListEvent) => setSystemDark(ev.matches);
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("contextmenu", onContextMenu);
    window.addEventListener("storage", onStorage);
    media?.addEventListener("change", onMedia);
    const offMenu = on("menu:command", (payload) => {
      const command = (payload as { command?: unknown } | null)?.command;
      if (typeof command === "string") runCommand(command);
    });
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("contextmenu", onContextMenu);
      window.removeEventListener("storage", onStorage);
      media?.removeEventListener("change", onMedia);
      offMenu();
    };
  }, []);

  return (
    <div className="app" data-theme={dark ? "dark" : "light"}>
      <header className="app-header">
        <h1 data-testid="product-name">{texts.productName}</h1>
        <QuickConnect inputRef={quickInput} onConnected={addTab} />
        {reopenProblem && (
          <p className="error" role="alert" data-testid="reopen-error">
            {reopenProblem}
          </p>
        )}
      </header>
      <nav className="tab-strip" role="tablist" aria-label={texts.tabsLabel}>
        {tabs.map((tab) => {
          const info = sessions.get(tab.sessionId);
          const state = info?.state ?? "";
          const label = tabStateLabel(state);
          return (
            <div key={tab.key} className="tab" data-active={tab.key === activeKey}>
              <button
                type="button"
                role="tab"
                aria-selected={tab.key === activeKey}
                className="tab-button"
                data-testid="tab"
                data-session-id={tab.sessionId}
                data-state={state}
                title={info?.target}
                onClick={() => setActiveKey(tab.key)}
              >
                <span className={`badge badge-${stateBadge(state)}`} aria-hidden="true" />
                <span className="tab-target">{info?.target ?? "…"}</span>
                {label && (
                  <span className="tab-state" data-testid="tab-state">
                    {label}
                  </span>
                )}
              </button>
              <button
                type="button"
                className="tab-close"
                aria-label={texts.closeTab}
                title={texts.closeTab}
                data-testid="tab-close"
                onClick={() => removeTab(tab.key)}
              >
                ×
              </button>
            </div>
          );
        })}
      </nav>
      <main className="tab-panels">
        {tabs.length === 0 && (
          <p className="empty" data-testid="no-tabs">
            {texts.noTabs}
          </p>
        )}
        {tabs.map((tab) => (
          <SessionPanel
            key={tab.key}
            info={sessions.get(tab.sessionId)}
            sessionId={tab.sessionId}
            active={tab.key === activeKey}
            logOpen={logOpen && tab.key === activeKey}
            onToggleLog={toggleLog}
            fontSize={fontSize}
            dark={dark}
            socket={socket}
          />
        ))}
      </main>
      <aside className="diagnostics">
        <Diagnostics />
      </aside>
      <PromptHost />
    </div>
  );
}

interface QuickConnectProps {
  inputRef: RefObject<HTMLInputElement | null>;
  onConnected: (sessionId: string, origin: TabOrigin) => void;
}

/** The typed address box; an empty box connects to the default target. */
function QuickConnect({ inputRef, onConnected }: QuickConnectProps) {
  const [text, setText] = useState("");
  const [defaultTarget, setDefaultTarget] = useState("");
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);

  useEffect(() => {
    SessionService.DefaultTarget().then(
      (target) => {
        markBridgeReady();
        if (typeof target === "string") setDefaultTarget(target);
      },
      () => undefined,
    );
  }, []);

  const submit = (ev: FormEvent) => {
    ev.preventDefault();
    const target = text.trim() || defaultTarget;
    if (target === "" || busy) return;
    setBusy(true);
    setProblem(null);
    SessionService.QuickConnect(target).then(
      (sessionId) => {
        setBusy(false);
        setText("");
        onConnected(sessionId, { kind: "quick", text: target });
      },
      (err: unknown) => {
        setBusy(false);
        setProblem(errorText(err));
      },
    );
  };

  return (
    <form className="quick-connect" onSubmit={submit}>
      <label>
        <span className="visually-hidden">{texts.quickConnectLabel}</span>
        <input
          ref={inputRef}
          type="text"
          autoComplete="off"
          spellCheck={false}
          data-testid="quick-connect-input"
          placeholder={defaultTarget || texts.quickConnectPlaceholder}
          value={text}
          onChange={(ev) => setText(ev.target.value)}
        />
      </label>
      <button type="submit" data-testid="quick-connect-submit" disabled={busy}>
        {busy ? texts.quickConnectBusy : texts.quickConnectButton}
      </button>
      {problem && (
        <p className="error" role="alert" data-testid="quick-connect-error">
          {problem}
        </p>
      )}
    </form>
  );
}

interface SessionPanelProps {
  sessionId: string;
  info: SessionInfo | undefined;
  active: boolean;
  /** Whether this panel shows its session's connection log. */
  logOpen: boolean;
  onToggleLog: () => void;
  fontSize: number;
  dark: boolean;
  socket: ReturnType<typeof getTermSocket>;
}

/** One tab's content: the session's state, its failure, the log, Disconnect, and the terminal. */
function SessionPanel({ sessionId, info, active, logOpen, onToggleLog, fontSize, dark, socket }: SessionPanelProps) {
  const state = info?.state ?? "";
  const problem = sessionProblem(info);
  const [disconnectProblem, setDisconnectProblem] = useState<string | null>(null);
  const logId = `session-log-${sessionId}`;
  const disconnect = () => {
    setDisconnectProblem(null);
    SessionService.Disconnect(sessionId).catch((err: unknown) => setDisconnectProblem(errorText(err)));
  };
  return (
    <section className="session-panel" hidden={!active} data-testid="session-panel" data-session-id={sessionId}>
      <div className="session-bar">
        <span className={`badge badge-${stateBadge(state)}`} aria-hidden="true" />
        <span className="session-target">{info?.target}</span>
        <span className="session-state" data-testid="session-state">
          {stateLabel(state)}
        </span>
        {(problem ?? disconnectProblem) && (
          <span className="error" role="alert" data-testid="session-error">
            {problem ?? disconnectProblem}
          </span>
        )}
        <span className="session-actions">
          <button
            type="button"
            data-testid="session-log-toggle"
            aria-pressed={logOpen}
            aria-controls={logOpen ? logId : undefined}
            onClick={onToggleLog}
          >
            {logOpen ? texts.hideLog : texts.showLog}
          </button>
          <button
            type="button"
            className="session-disconnect"
            data-testid="session-disconnect"
            disabled={sessionEnded(state)}
            onClick={disconnect}
          >
            {texts.disconnect}
          </button>
        </span>
      </div>
      {logOpen && <SessionLogView id={logId} sessionId={sessionId} />}
      <TerminalView sessionId={sessionId} session={info} active={active} fontSize={fontSize} dark={dark} socket={socket} />
    </section>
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
