// The sidebar on the left of the main frame: the vault card, the navigation
// between the main views, the search box that also quick-connects, the
// folder-and-host tree, the footer, and the splitter that sets its width.

import { useEffect, useMemo, useRef, useState } from "react";
import { FolderPlus, KeyRound, Plus, Search, Server, Settings2, ShieldCheck, SquareCode, type LucideIcon } from "lucide-react";
import { onCommand, runCommand } from "../core/commands";
import { errorText } from "../core/errors";
import { SIDEBAR_ADDRESSES_KEY, SIDEBAR_WIDTH_KEY, clampSidebarWidth } from "../core/prefs";
import { openDialog, useStore, type StoreState, type ViewName } from "../core/store";
import { usePref, writePref } from "../core/usePref";
import { useTheme } from "../core/useTheme";
import { useActiveVault } from "../core/vaults";
import { useHostsData } from "../pages/hosts/useHostsData";
import { connectHost, quickConnect } from "../tabs/actions";
import { RENDERER_KEY, readRendererSetting } from "../term/renderer";
import { texts } from "../texts";
import { Button, IconButton, Menu, useMenu, type MenuEntry } from "../ui";
import { HostTree } from "./HostTree";
import { VaultCard } from "./VaultCard";
import { isQuickTarget, treeRows } from "./treeRows";
import "./sidebar.css";

const nav: { view: ViewName; label: string; icon: LucideIcon; count: (s: StoreState, vaultId: string) => string }[] = [
  { view: "hosts", label: texts.navHosts, icon: Server, count: (s, v) => String(s.profiles.value.profiles.filter((p) => p.vaultId === v).length) },
  {
    view: "keychain",
    label: texts.navKeychain,
    icon: KeyRound,
    count: (s) => (s.keychain.loaded ? String(s.keychain.value.identities.length + s.keychain.value.keys.length) : texts.loading),
  },
  { view: "knownhosts", label: texts.navKnownHosts, icon: ShieldCheck, count: (s) => String(s.knownHosts.value.length) },
  { view: "snippets", label: texts.navSnippets, icon: SquareCode, count: (s) => String(s.snippets.value.length) },
];

const readFlag = (v: string | null) => v === "1";

export function Sidebar({ width, windowWidth }: { width: number; windowWidth: number }) {
  const state = useStore((s) => s);
  const { snapshot, tree, identities, statuses } = useHostsData();
  const { vault } = useActiveVault();
  const vaultId = vault?.id ?? "";
  const [search, setSearch] = useState("");
  const [connecting, setConnecting] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [showAddresses, setShowAddresses] = usePref(SIDEBAR_ADDRESSES_KEY, readFlag);
  const [renderer, setRenderer] = usePref(RENDERER_KEY, readRendererSetting);
  const searchBox = useRef<HTMLInputElement>(null);
  const options = useMenu();
  const { theme } = useTheme();

  const rows = useMemo(() => treeRows(snapshot.profiles, tree, vaultId, expanded, search, identities), [snapshot.profiles, tree, vaultId, expanded, search, identities]);
  const hostsActive = state.tabs.activeKey === null && state.view === "hosts" && state.selectedHostId === null;

  useEffect(
    () =>
      onCommand("sidebar.search", () => {
        searchBox.current?.focus();
        searchBox.current?.select();
      }),
    [],
  );

  const toggle = (id: string) =>
    setExpanded((set) => {
      const next = new Set(set);
      if (!next.delete(id)) next.add(id);
      return next;
    });

  const submitSearch = () => {
    const text = search.trim();
    if (text === "") return;
    if (isQuickTarget(text)) {
      setConnecting(true);
      setProblem(null);
      quickConnect(text).then(
        () => {
          setConnecting(false);
          setSearch("");
        },
        (err: unknown) => {
          setConnecting(false);
          setProblem(errorText(err));
        },
      );
      return;
    }
    const first = rows.find((r) => r.kind === "host");
    if (first) void connectHost(first.id);
  };

  const optionEntries = (): MenuEntry[] => [
    { heading: texts.theme },
    ...(["dark", "light", "system"] as const).map((t) => ({
      label: t === "dark" ? texts.themeDark : t === "light" ? texts.themeLight : texts.themeSystem,
      checked: theme === t,
      onSelect: () => runCommand(`theme.${t}`),
    })),
    { heading: texts.terminalRenderer },
    ...(["auto", "webgl", "dom"] as const).map((r) => ({
      label: r === "auto" ? texts.rendererAuto : r === "webgl" ? texts.rendererWebgl : texts.rendererDom,
      title: texts.rendererNote,
      checked: renderer === r,
      onSelect: () => setRenderer(r === "auto" ? null : r),
    })),
    "separator",
    { label: texts.showAddresses, checked: showAddresses, onSelect: () => setShowAddresses(showAddresses ? "0" : "1") },
    { label: texts.expandAll, onSelect: () => setExpanded(new Set(snapshot.folders.filter((f) => f.vaultId === vaultId).map((f) => f.id))) },
    { label: texts.collapseAll, onSelect: () => setExpanded(new Set()) },
    (() => {
      const stored = localStorage.getItem(SIDEBAR_WIDTH_KEY) !== null;
      return { label: texts.resetWidth, disabled: !stored, title: stored ? texts.resetWidthTitle : texts.resetWidthNone, onSelect: () => writePref(SIDEBAR_WIDTH_KEY, null) };
    })(),
    { label: texts.newFolderMenu, icon: FolderPlus, onSelect: () => runCommand("folder.new") },
  ];

  const hasHosts = snapshot.profiles.some((p) => p.vaultId === vaultId);
  return (
    <aside className="sidebar" style={{ width }} aria-label={texts.sidebarLabel} data-testid="sidebar">
      <div className="sidebar-top">
        <VaultCard />
      </div>
      <nav className="nav" aria-label={texts.navLabel}>
        {nav.map((n) => (
          <button
            key={n.view}
            type="button"
            className="nav-item"
            aria-current={(n.view === "hosts" ? hostsActive : state.tabs.activeKey === null && state.view === n.view) ? "page" : undefined}
            data-testid={`nav-${n.view}`}
            onClick={() => runCommand(`view.${n.view}`)}
          >
            <n.icon size={16} strokeWidth={1.75} aria-hidden="true" />
            <span>{n.label}</span>
            <span className="nav-count">{n.count(state, vaultId)}</span>
          </button>
        ))}
      </nav>
      <div className="sidebar-search">
        <label className="search-box">
          <Search size={14} aria-hidden="true" />
          <span className="visually-hidden">{texts.sidebarSearch}</span>
          <input
            ref={searchBox}
            type="search"
            data-testid="sidebar-search"
            placeholder={texts.sidebarSearchPlaceholder}
            autoComplete="off"
            spellCheck={false}
            value={search}
            onChange={(ev) => {
              setSearch(ev.target.value);
              setProblem(null);
            }}
            onKeyDown={(ev) => {
              if (ev.key === "Enter") submitSearch();
              else if (ev.key === "Escape") setSearch("");
            }}
          />
          {isQuickTarget(search) && <kbd className="search-hint">{connecting ? texts.quickConnectBusy : texts.connectHintKey}</kbd>}
        </label>
        {problem && (
          <p className="sidebar-problem" role="alert" data-testid="sidebar-search-error">
            {problem}
          </p>
        )}
      </div>
      {rows.length === 0 ? (
        <div className="tree-empty" data-testid="tree-empty">
          {hasHosts && search.trim() ? (
            <p>{texts.treeNoMatch(search.trim())}</p>
          ) : (
            <>
              <p className="tree-empty-title">{texts.treeEmptyTitle}</p>
              <p>{texts.treeEmptyBody}</p>
            </>
          )}
        </div>
      ) : (
        <HostTree rows={rows} tree={tree} identities={identities} statuses={statuses} showAddresses={showAddresses} selectedId={state.selectedHostId} onToggle={toggle} />
      )}
      <footer className="sidebar-foot">
        <Button kind="primary" icon={Plus} className="grow" data-testid="sidebar-new-host" onClick={() => openDialog({ kind: "host", vaultId, folderId: "" })}>
          {texts.newHost}
        </Button>
        <IconButton icon={Settings2} label={texts.sidebarOptions} data-testid="sidebar-options" onClick={(ev) => options.openAbove(ev.currentTarget, optionEntries())} />
      </footer>
      {options.menu && <Menu at={options.menu.at} entries={options.menu.entries} onClose={options.close} label={texts.sidebarOptions} />}
      <Splitter windowWidth={windowWidth} />
    </aside>
  );
}

/** The sidebar's right edge: drag to resize, double-click for the default width. */
function Splitter({ windowWidth }: { windowWidth: number }) {
  const drag = useRef<{ startX: number; startWidth: number; moved: boolean } | null>(null);
  return (
    <div
      className="splitter"
      role="separator"
      aria-orientation="vertical"
      aria-label={texts.resizeSidebar}
      title={texts.resizeSidebarTitle}
      onPointerDown={(ev) => {
        const aside = ev.currentTarget.parentElement!;
        drag.current = { startX: ev.clientX, startWidth: aside.getBoundingClientRect().width, moved: false };
        ev.currentTarget.setPointerCapture(ev.pointerId);
      }}
      onPointerMove={(ev) => {
        const d = drag.current;
        if (!d) return;
        d.moved = true;
        const width = clampSidebarWidth(d.startWidth + ev.clientX - d.startX, windowWidth);
        const app = ev.currentTarget.closest<HTMLElement>(".app");
        const aside = ev.currentTarget.parentElement!;
        aside.style.width = `${width}px`;
        app?.style.setProperty("--sidebar-width", `${width}px`);
      }}
      onPointerUp={(ev) => {
        const d = drag.current;
        drag.current = null;
        if (!d?.moved) return;
        writePref(SIDEBAR_WIDTH_KEY, String(clampSidebarWidth(d.startWidth + ev.clientX - d.startX, windowWidth)));
      }}
      onDoubleClick={() => writePref(SIDEBAR_WIDTH_KEY, null)}
    />
  );
}
