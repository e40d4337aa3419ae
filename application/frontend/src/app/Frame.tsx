// The main application frame: the sidebar with the vaults and navigation, the
// title bar with the terminal tabs, and the main view or the active tab.
// A tab window ("#/w/NAME") has no sidebar and shows only its tabs.

import { useCallback, useEffect, useRef, useState } from "react";
import { Minus, Square, X } from "lucide-react";
import { PromptHost } from "../prompts/PromptDialogs";
import { Sidebar } from "../sidebar/Sidebar";
import { SessionPanel } from "../tabs/SessionPanel";
import { QuickConnect } from "../tabs/QuickConnect";
import { TabStrip } from "../tabs/TabStrip";
import { setActiveLayout } from "../tabs/actions";
import { getTermSocket } from "../term/runtime";
import { texts } from "../texts";
import { IconButton, Toasts } from "../ui";
import { DialogHost } from "./DialogHost";
import { LockedState } from "./LockedState";
import { dragRegion, nativeFrame, windowOp } from "./nativeWindow";
import { SIDEBAR_WIDTH_KEY, clampSidebarWidth } from "../core/prefs";
import { dataLocked, startStore, useStore } from "../core/store";
import { useFrameCommands } from "./useFrameCommands";
import { useGlobalKeys } from "./useGlobalKeys";
import { usePref } from "../core/usePref";
import { useFontSize, useTheme } from "../core/useTheme";
import { views } from "./views";

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return width;
}

export function Frame({ tabWindow = false }: { tabWindow?: boolean }) {
  const socket = getTermSocket();
  const { dark } = useTheme();
  const [fontSize] = useFontSize();
  const [logOpen, setLogOpen] = useState(false);
  const quickInput = useRef<HTMLInputElement>(null);
  const windowWidth = useWindowWidth();
  const [storedWidth] = usePref(SIDEBAR_WIDTH_KEY, (v) => v);
  const sidebarWidth = clampSidebarWidth(storedWidth, windowWidth);

  const { tabs, activeKey } = useStore((s) => s.tabs);
  const layouts = useStore((s) => s.layouts);
  const sessions = useStore((s) => s.sessions);
  const view = useStore((s) => s.view);
  const locked = useStore(dataLocked);

  useEffect(startStore, []);
  useGlobalKeys();
  const focusQuickConnect = useCallback(() => {
    quickInput.current?.focus();
    quickInput.current?.select();
  }, []);
  const toggleLog = useCallback(() => setLogOpen((open) => !open), []);
  useFrameCommands({ focusQuickConnect, toggleLog });

  const View = views[view];
  const native = nativeFrame();
  return (
    <div
      className="app"
      data-theme={dark ? "dark" : "light"}
      data-native={native || undefined}
      style={{ "--sidebar-width": tabWindow ? "0px" : `${sidebarWidth}px` } as React.CSSProperties}
    >
      {!tabWindow && <Sidebar width={sidebarWidth} windowWidth={windowWidth} />}
      <div className="main">
        <header className="titlebar" {...dragRegion}>
          <h1 className="visually-hidden" data-testid="product-name">
            {texts.productName}
          </h1>
          <TabStrip showHome={!tabWindow} />
          <div className="titlebar-fill" />
          <QuickConnect inputRef={quickInput} />
          {native && (
            <div className="window-controls">
              <IconButton icon={Minus} label={texts.windowMinimize} onClick={() => windowOp("minimize")} />
              <IconButton icon={Square} size={13} label={texts.windowMaximize} onClick={() => windowOp("maximize")} />
              <IconButton icon={X} label={texts.windowClose} className="window-close" onClick={() => windowOp("close")} />
            </div>
          )}
        </header>
        <main className="content">
          {activeKey === null && !tabWindow && (locked ? <LockedState /> : <View />)}
          {tabWindow && tabs.length === 0 && <p className="empty-note">{texts.noTabs}</p>}
          {tabs.map((tab) => (
            <SessionPanel
              key={tab.key}
              tabKey={tab.key}
              info={sessions.get(tab.sessionId)}
              sessionId={tab.sessionId}
              active={tab.key === activeKey}
              layout={layouts[tab.key] ?? "terminal"}
              onLayout={setActiveLayout}
              logOpen={logOpen && tab.key === activeKey}
              onToggleLog={toggleLog}
              fontSize={fontSize}
              dark={dark}
              socket={socket}
            />
          ))}
        </main>
      </div>
      <DialogHost />
      <PromptHost />
      <Toasts />
    </div>
  );
}
