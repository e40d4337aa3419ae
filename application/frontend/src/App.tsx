import { useCallback, useEffect, useRef, useState, type FormEvent, type RefObject } from "react";
import { SessionService, on, type SessionInfo } from "./bridge/generated";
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
import { sessionEnded, sessionProblem, stateBadge, stateLabel, tabStateLabel } from "./sessions";
import { getTermSocket } from "./term/runtime";
import { TerminalView } from "./term/TerminalView";
import { texts } from "./texts";

interface Tab {
  /** Stable key of the tab; one tab per session. */
  key: string;
  sessionId: string;
}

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
  const [tabs, setTabs] = useState<Tab[]>([]);
  const [activeKey, setActiveKey] = useState<string | null>(null);
  const [fontSize, setFontSize] = useState(() => readFontSize(storageGet(FONT_SIZE_KEY)));
  const [theme, setTheme] = useState<Theme>(() => readTheme(storageGet(THEME_KEY)));
  const [systemDark, setSystemDark] = useState(() => globalThis.matchMedia?.("(prefers-color-scheme: dark)").matches ?? true);
  const quickInput = useRef<HTMLInputElement>(null);

  const dark = theme === "dark" || (theme === "system" && systemDark);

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

  const addTab = useCallback((sessionId: string) => {
    setTabs((list) => (list.some((t) => t.sessionId === sessionId) ? list : [...list, { key: sessionId, sessionId }]));
    setActiveKey(sessionId);
  }, []);

  const closeTab = useCallback(
    (key: string) => {
      const tab = tabs.find((t) => t.key === key);
      if (!tab) return;
      const at = tabs.indexOf(tab);
      const rest = tabs.filter((t) => t !== tab);
      setTabs(rest);
      if (activeKey === key) setActiveKey(rest[Math.min(at, rest.length - 1)]?.key ?? null);
      // The view closes its terminal as it goes; the connection goes with the tab.
      if (!sessionEnded(sessions.get(tab.sessionId)?.state)) {
        SessionService.Disconnect(tab.sessionId).catch(() => undefined);
      }
    },
    [tabs, activeKey, sessions],
  );

  const switchTab = useCallback(
    (step: number) => {
      if (tabs.length === 0) return;
      const at = Math.max(0, tabs.findIndex((t) => t.key === activeKey));
      setActiveKey(tabs[(at + step + tabs.length) % tabs.length]!.key);
    },
    [tabs, activeKey],
  );

  // Commands of the frame.
  useEffect(() => {
    const offs = [
      onCommand("tab.quick", () => quickInput.current?.focus()),
      onCommand("tab.close", () => {
        if (activeKey) closeTab(activeKey);
      }),
      onCommand("tab.next", () => switchTab(1)),
      onCommand("tab.prev", () => switchTab(-1)),
      ...Array.from({ length: 9 }, (_, i) =>
        onCommand(`tab.${i + 1}`, () => {
          // tab.9 is always the last tab.
          const tab = i === 8 ? tabs[tabs.length - 1] : tabs[i];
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
  }, [activeKey, closeTab, switchTab, tabs]);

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
                onClick={() => closeTab(tab.key)}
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
  onConnected: (sessionId: string) => void;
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
        onConnected(sessionId);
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
  fontSize: number;
  dark: boolean;
  socket: ReturnType<typeof getTermSocket>;
}

/** One tab's content: the session's state, its failure, Disconnect, and the terminal. */
function SessionPanel({ sessionId, info, active, fontSize, dark, socket }: SessionPanelProps) {
  const state = info?.state ?? "";
  const problem = sessionProblem(info);
  const [disconnectProblem, setDisconnectProblem] = useState<string | null>(null);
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
        <button
          type="button"
          className="session-disconnect"
          data-testid="session-disconnect"
          disabled={sessionEnded(state)}
          onClick={disconnect}
        >
          {texts.disconnect}
        </button>
      </div>
      <TerminalView sessionId={sessionId} session={info} active={active} fontSize={fontSize} dark={dark} socket={socket} />
    </section>
  );
}
