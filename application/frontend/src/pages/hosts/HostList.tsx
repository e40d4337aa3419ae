// The listed folders and hosts, drawn only where the window shows them so a
// vault of thousands of hosts scrolls and filters without a stall.

import { useLayoutEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import type { Profile } from "../../bridge/generated";
import type { HostsLayout } from "../../core/prefs";
import { texts } from "../../texts";
import { FolderItem, HostItem } from "./HostItems";
import { folderDropTarget } from "./moves";
import { addressText, hostCounts, hostUser, signInLabel, type Listing } from "./rules";
import type { useHostsData } from "./useHostsData";

const TILE_MIN_WIDTH = 260;
const TILE_HEIGHT = 104;
const ROW_HEIGHT = 40;
const GAP = 12;

type Item = { kind: "folder"; id: string; name: string; path: string } | { kind: "host"; profile: Profile; path: string };

export interface HostListProps {
  listing: Listing;
  data: ReturnType<typeof useHostsData>;
  vaultId: string;
  layout: HostsLayout;
  selectedId: string | null;
  onOpenFolder: (id: string) => void;
  onSelect: (p: Profile) => void;
  onConnect: (p: Profile) => void;
  onHostMenu: (p: Profile, at: { x: number; y: number }) => void;
  onFolderMenu: (id: string, at: { x: number; y: number }) => void;
}

export function HostList(props: HostListProps) {
  const { listing, data, vaultId, layout, selectedId, onOpenFolder, onSelect, onConnect, onHostMenu, onFolderMenu } = props;
  const { snapshot, tree, identities, keys, keychainLoaded, statuses } = data;
  const scroller = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const [dropping, setDropping] = useState<string | null>(null);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setWidth(el.clientWidth));
    observer.observe(el);
    setWidth(el.clientWidth);
    return () => observer.disconnect();
  }, []);

  const items: Item[] = useMemo(
    () => [
      ...listing.folders.map((f) => ({ kind: "folder" as const, ...f })),
      ...listing.hosts.map((h) => ({ kind: "host" as const, ...h })),
    ],
    [listing],
  );
  const counts = useMemo(() => hostCounts(snapshot.profiles, tree, vaultId), [snapshot.profiles, tree, vaultId]);

  const list = layout === "list";
  const columns = list ? 1 : Math.max(1, Math.floor((width - 2 * 20 + GAP) / (TILE_MIN_WIDTH + GAP)));
  const rows = Math.ceil(items.length / columns);
  const virtualizer = useVirtualizer({
    count: rows,
    getScrollElement: () => scroller.current,
    estimateSize: () => (list ? ROW_HEIGHT : TILE_HEIGHT + GAP),
    overscan: 6,
  });

  const dropTarget = (id: string) => folderDropTarget(id, tree, (over) => setDropping(over ? id : null));

  const renderItem = (item: Item) =>
    item.kind === "folder" ? (
      <FolderItem
        key={`f-${item.id}`}
        id={item.id}
        name={item.name}
        path={item.path}
        count={counts.get(item.id) ?? 0}
        list={list}
        dropping={dropping === item.id}
        onOpen={onOpenFolder}
        onMenu={onFolderMenu}
        dropTarget={dropTarget}
      />
    ) : (
      <HostItem
        key={item.profile.id}
        profile={item.profile}
        address={addressText(item.profile, hostUser(item.profile, identities))}
        path={item.path}
        status={statuses.get(item.profile.id)}
        signIn={signInLabel(item.profile, identities, keys, keychainLoaded)}
        selected={item.profile.id === selectedId}
        list={list}
        filtering={listing.filtering}
        onSelect={onSelect}
        onConnect={onConnect}
        onMenu={onHostMenu}
      />
    );

  return (
    <div className="host-scroll" ref={scroller} data-testid="host-list" data-layout={layout}>
      {list && (
        <div className={`host-row host-row-head${listing.filtering ? " with-folder" : ""}`} role="presentation">
          <span>{texts.columnName}</span>
          <span>{texts.columnAddress}</span>
          <span>{texts.columnNetwork}</span>
          {listing.filtering && <span>{texts.columnFolder}</span>}
          <span>{texts.columnSignIn}</span>
          <span>{texts.columnLastConnected}</span>
        </div>
      )}
      <div role="listbox" aria-label={texts.hostsTitle} className="host-canvas" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((row) => (
          <div
            key={row.key}
            className={list ? `host-line${listing.filtering ? " with-folder" : ""}` : "host-grid-row"}
            style={{ transform: `translateY(${row.start}px)`, gridTemplateColumns: list ? undefined : `repeat(${columns}, minmax(0, 1fr))` }}
          >
            {items.slice(row.index * columns, row.index * columns + columns).map(renderItem)}
          </div>
        ))}
      </div>
    </div>
  );
}

