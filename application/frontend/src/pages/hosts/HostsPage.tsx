// The hosts page: the active vault's folders and hosts, with search, OS and
// connected filters, sorting, grid and list layouts, a details pane, context
// menus and dragging into folders.

import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import { ChevronRight, FolderPlus, LayoutGrid, List, Plus, Search, SearchX, Server, TriangleAlert, X } from "lucide-react";
import type { Profile } from "../../bridge/generated";
import { HOSTS_LAYOUT_KEY, HOSTS_SORT_KEY, readHostsLayout, readHostsSort } from "../../core/prefs";
import { getState, openDialog, reload, setState, useStore } from "../../core/store";
import { isMac } from "../../core/platform";
import { usePref } from "../../core/usePref";
import { useActiveVault } from "../../core/vaults";
import { connectHost } from "../../tabs/actions";
import { texts } from "../../texts";
import { Button, EmptyState, IconButton, Menu, useMenu } from "../../ui";
import { ListState } from "../listPage/ListTable";
import { HostDetails } from "./HostDetails";
import { HostList } from "./HostList";
import { folderMenu, hostMenu, pageMenu } from "./menus";
import { folderDropTarget } from "./moves";
import { countText, listHosts, noFilters, osName, type Filters, vaultOsValues } from "./rules";
import { useHostsData } from "./useHostsData";
import "./hosts.css";

export function HostsPage() {
  const problem = useStore((s) => s.profiles.problem);
  const loaded = useStore((s) => s.profiles.loaded);
  if (problem) {
    return (
      <section className="page" aria-label={texts.hostsTitle}>
        <EmptyState icon={TriangleAlert} title={texts.hostsLoadFailed} testId="hosts-load-failed" actions={<Button onClick={() => void reload.profiles()}>{texts.tryAgain}</Button>}>
          {problem}
        </EmptyState>
      </section>
    );
  }
  // Nothing until the first answer: an empty-vault message would flash and jump.
  if (!loaded) return <section className="page" aria-label={texts.hostsTitle} aria-busy="true" />;
  return <HostsView />;
}

function HostsView() {
  const data = useHostsData();
  const { snapshot, tree, identities, statuses } = data;
  const { vault, vaults } = useActiveVault();
  const vaultId = vault?.id ?? "";
  const folderId = useStore((s) => s.folderId);
  const selectedId = useStore((s) => s.selectedHostId);
  const [layout, setLayout] = usePref(HOSTS_LAYOUT_KEY, readHostsLayout);
  const [sort, setSort] = usePref(HOSTS_SORT_KEY, readHostsSort);
  const [filters, setFilters] = useState<Filters>(noFilters);
  const search = useRef<HTMLInputElement>(null);
  const menu = useMenu();
  const deferred = useDeferredValue(filters);

  // A folder that went away (deleted, moved to another vault) takes the page back to the top.
  const currentFolder = folderId ? tree.byId.get(folderId) : undefined;
  const folder = currentFolder && currentFolder.vaultId === vaultId ? folderId : "";

  const listing = useMemo(
    () => listHosts({ profiles: snapshot.profiles, tree, vaultId, folderId: folder, filters: deferred, sort, statuses, identities }),
    [snapshot.profiles, tree, vaultId, folder, deferred, sort, statuses, identities],
  );
  const osValues = useMemo(() => vaultOsValues(snapshot.profiles, vaultId), [snapshot.profiles, vaultId]);
  const vaultHasHosts = useMemo(() => snapshot.profiles.some((p) => p.vaultId === vaultId), [snapshot.profiles, vaultId]);
  const selected = selectedId ? snapshot.profiles.find((p) => p.id === selectedId && p.vaultId === vaultId) : undefined;

  const filtering = listing.filtering;
  const chosenOs = [...filters.os].filter((v) => osValues.includes(v));
  const anyFilter = filters.search.trim() !== "" || chosenOs.length > 0 || filters.connectedOnly;

  const goFolder = useCallback((id: string) => {
    setState({ folderId: id, selectedHostId: null });
    setFilters(noFilters);
  }, []);
  const select = useCallback((p: Profile) => setState({ selectedHostId: p.id }), []);
  const connect = useCallback((p: Profile) => void connectHost(p.id), []);

  // Ctrl+F (Command+F) finds on this page, outside a terminal.
  useEffect(() => {
    const onKey = (ev: KeyboardEvent) => {
      const primary = isMac ? ev.metaKey : ev.ctrlKey;
      if (!primary || ev.shiftKey || ev.altKey || ev.code !== "KeyF") return;
      if ((ev.target as Element | null)?.closest?.(".xterm")) return;
      ev.preventDefault();
      search.current?.focus();
      search.current?.select();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const heading = filtering
    ? countText(listing.hosts.length + listing.folders.length, ...texts.resultWord)
    : countText(listing.hosts.length, ...texts.hostWord) +
      (listing.folders.length > 0 ? ` · ${countText(listing.folders.length, ...texts.folderWord)}` : "");

  const openHostMenu = useCallback(
    (p: Profile, at: { x: number; y: number }) => menu.open(at, hostMenu(p, vaults, getState().selectedHostId)),
    [menu.open, vaults],
  );
  const openFolderMenu = useCallback(
    (id: string, at: { x: number; y: number }) => {
      const f = tree.byId.get(id);
      if (f) menu.open(at, folderMenu(f, vaults, goFolder));
    },
    [menu.open, tree, vaults, goFolder],
  );

  const chain = tree.chain(folder);
  const empty = listing.hosts.length === 0 && listing.folders.length === 0;
  const vaultEmpty = !snapshot.profiles.some((p) => p.vaultId === vaultId) && !snapshot.folders.some((f) => f.vaultId === vaultId);
  const folderName = currentFolder?.name ?? "";

  return (
    <section
      className="page hosts-page"
      aria-label={texts.hostsTitle}
      data-testid="hosts-page"
      onContextMenu={(ev) => {
        if ((ev.target as Element).closest("input, textarea")) return;
        ev.preventDefault();
        menu.open(
          { x: ev.clientX, y: ev.clientY },
          pageMenu({ vaultId, folderId: folder, parentId: tree.parentOf(folder), layout, setLayout, filtering, clear: () => setFilters(noFilters), goFolder }),
        );
      }}
      {...folderDropTarget(folder, tree)}
    >
      <header className="page-head hosts-head">
        <nav className="crumbs" aria-label={texts.fieldFolder}>
          <Crumb label={vault?.name ?? texts.hostsTitle} onOpen={() => goFolder("")} drop={folderDropTarget("", tree)} current={chain.length === 0} />
          {chain.map((f, i) => (
            <span key={f.id} className="crumb-wrap">
              <ChevronRight size={16} className="crumb-sep" aria-hidden="true" />
              <Crumb label={f.name} onOpen={() => goFolder(f.id)} drop={folderDropTarget(f.id, tree)} current={i === chain.length - 1} />
            </span>
          ))}
        </nav>
        <span className="page-count" data-testid="hosts-count">
          {heading}
        </span>
        <div className="head-fill" />
        <label className="search-box">
          <Search size={14} aria-hidden="true" />
          <span className="visually-hidden">{texts.hostsSearch}</span>
          <input
            ref={search}
            type="search"
            data-testid="hosts-search"
            placeholder={texts.hostsSearchPlaceholder}
            value={filters.search}
            onChange={(ev) => setFilters((f) => ({ ...f, search: ev.target.value }))}
            onKeyDown={(ev) => {
              if (ev.key === "Escape") {
                if (filters.search) setFilters((f) => ({ ...f, search: "" }));
                else ev.currentTarget.blur();
              } else if (ev.key === "Enter") {
                const first = listing.hosts[0];
                if (first) connect(first.profile);
              }
            }}
          />
        </label>
        <label className="sort-box">
          <span className="visually-hidden">{texts.sortLabel}</span>
          <select data-testid="hosts-sort" value={sort} onChange={(ev) => setSort(ev.target.value)}>
            <option value="name">{texts.sortName}</option>
            <option value="address">{texts.sortAddress}</option>
            <option value="status">{texts.sortStatus}</option>
          </select>
        </label>
        <span className="segmented" role="group" aria-label={texts.hostsLayoutLabel}>
          <IconButton icon={LayoutGrid} label={texts.gridView} aria-pressed={layout === "grid"} data-testid="layout-grid" onClick={() => setLayout("grid")} />
          <IconButton icon={List} label={texts.listView} aria-pressed={layout === "list"} data-testid="layout-list" onClick={() => setLayout("list")} />
        </span>
        <IconButton icon={FolderPlus} label={texts.newFolder} onClick={() => openDialog({ kind: "folder", vaultId, parentId: folder })} />
        <Button kind="primary" icon={Plus} data-testid="hosts-new-host" onClick={() => openDialog({ kind: "host", vaultId, folderId: folder })}>
          {texts.newHost}
        </Button>
      </header>
      {vaultHasHosts && (
        <div className="chips" role="group" aria-label={texts.filtersLabel}>
          <Chip on={filters.connectedOnly} onClick={() => setFilters((f) => ({ ...f, connectedOnly: !f.connectedOnly }))}>
            {texts.chipConnected}
          </Chip>
          {osValues.map((os) => (
            <Chip
              key={os}
              on={filters.os.has(os)}
              testId={`chip-os-${os}`}
              onClick={() =>
                setFilters((f) => {
                  const next = new Set(f.os);
                  if (!next.delete(os)) next.add(os);
                  return { ...f, os: next };
                })
              }
            >
              {osName(os)}
            </Chip>
          ))}
          {anyFilter && (
            <button type="button" className="chip chip-clear" onClick={() => setFilters(noFilters)}>
              <X size={12} aria-hidden="true" />
              {texts.chipClear}
            </button>
          )}
        </div>
      )}
      <div className="hosts-body">
        <ListState
          empty={empty}
          filtering={filtering && !vaultEmpty}
          noMatches={
            <EmptyState
              icon={SearchX}
              title={texts.noMatchTitle}
              testId="hosts-no-match"
              actions={<Button onClick={() => setFilters(noFilters)}>{texts.clearFilters}</Button>}
            >
              {folder ? texts.noMatchIn(folderName) : texts.noMatchVault}
            </EmptyState>
          }
          nothing={
            vaultEmpty ? (
              <EmptyState
                icon={Server}
                title={texts.emptyVaultTitle}
                testId="hosts-empty"
                actions={
                  <>
                    <Button icon={FolderPlus} onClick={() => openDialog({ kind: "folder", vaultId, parentId: "" })}>
                      {texts.newFolder}
                    </Button>
                    <Button kind="primary" icon={Plus} onClick={() => openDialog({ kind: "host", vaultId, folderId: "" })}>
                      {texts.newHost}
                    </Button>
                  </>
                }
              >
                {texts.emptyVaultBody}
              </EmptyState>
            ) : (
              <EmptyState icon={Server} title={folder ? texts.emptyFolderTitle(folderName) : texts.emptyTopTitle} testId="hosts-empty-folder">
                {texts.emptyFolderBody}
              </EmptyState>
            )
          }
        >
          <HostList
            listing={listing}
            data={data}
            vaultId={vaultId}
            layout={layout}
            selectedId={selected?.id ?? null}
            onOpenFolder={goFolder}
            onSelect={select}
            onConnect={connect}
            onHostMenu={openHostMenu}
            onFolderMenu={openFolderMenu}
          />
        </ListState>
        {selected && <HostDetails key={selected.id} profile={selected} status={statuses.get(selected.id)} />}
      </div>
      {menu.menu && <Menu at={menu.menu.at} entries={menu.menu.entries} onClose={menu.close} />}
    </section>
  );
}

function Crumb({ label, onOpen, drop, current }: { label: string; onOpen: () => void; drop: object; current: boolean }) {
  const [over, setOver] = useState(false);
  const handlers = drop as Record<string, (ev: React.DragEvent) => void>;
  return (
    <button
      type="button"
      className="crumb"
      aria-current={current ? "location" : undefined}
      data-dropping={over || undefined}
      data-testid="crumb"
      onClick={onOpen}
      onDragOver={(ev) => {
        handlers.onDragOver?.(ev);
        if (ev.defaultPrevented) setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(ev) => {
        setOver(false);
        handlers.onDrop?.(ev);
      }}
    >
      {label}
    </button>
  );
}

function Chip({ on, onClick, children, testId }: { on: boolean; onClick: () => void; children: React.ReactNode; testId?: string }) {
  return (
    <button type="button" className="chip" aria-pressed={on} data-testid={testId} onClick={onClick}>
      {children}
    </button>
  );
}
