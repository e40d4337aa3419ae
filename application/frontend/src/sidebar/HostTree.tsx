// The active vault's folders and hosts as a tree. Rows are drawn a screenful
// at a time; hosts and folders drag onto folders like on the hosts page.

import { useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ChevronRight, Folder, FolderOpen, Server } from "lucide-react";
import type { Identity, Profile } from "../bridge/generated";
import { stateBadge } from "../core/sessions";
import { getState, setState } from "../core/store";
import type { FolderTree } from "../pages/hosts/folders";
import { dragFolder, dragHost, folderDropTarget } from "../pages/hosts/moves";
import { addressText, hostUser } from "../pages/hosts/rules";
import { activateTab, connectHost } from "../tabs/actions";
import { texts } from "../texts";
import type { TreeRow } from "./treeRows";

const ROW_HEIGHT = 28;
const INDENT = 24;

export interface HostTreeProps {
  rows: TreeRow[];
  tree: FolderTree;
  identities: ReadonlyMap<string, Identity>;
  statuses: ReadonlyMap<string, string>;
  showAddresses: boolean;
  selectedId: string | null;
  onToggle: (folderId: string) => void;
}

function selectHost(p: Profile): void {
  const { tabs } = getState();
  const tab = tabs.tabs.find((t) => t.origin.kind === "profile" && t.origin.profileId === p.id);
  setState({ view: "hosts", selectedHostId: p.id, folderId: getState().folderId });
  // Its tab comes forward when it has one; otherwise the hosts view shows it.
  activateTab(tab?.key ?? null);
}

export function HostTree({ rows, tree, identities, statuses, showAddresses, selectedId, onToggle }: HostTreeProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const [dropping, setDropping] = useState<string | null>(null);
  const virtualizer = useVirtualizer({ count: rows.length, getScrollElement: () => scroller.current, estimateSize: () => ROW_HEIGHT, overscan: 10 });

  return (
    <div className="tree-scroll" ref={scroller}>
      <div role="tree" aria-label={texts.treeLabel} className="tree-canvas" style={{ height: virtualizer.getTotalSize() }} data-testid="sidebar-tree">
        {virtualizer.getVirtualItems().map((item) => {
          const row = rows[item.index]!;
          const style = { transform: `translateY(${item.start}px)` };
          if (row.kind === "folder") {
            const Icon = row.open ? FolderOpen : Folder;
            return (
              <div
                key={`f-${row.id}`}
                role="treeitem"
                aria-expanded={row.open}
                aria-level={row.depth + 1}
                tabIndex={0}
                draggable
                className="tree-row"
                data-dropping={dropping === row.id || undefined}
                data-testid="tree-folder"
                data-folder-name={row.name}
                title={texts.folderOpenHint}
                style={{ ...style, paddingLeft: 4 + row.depth * INDENT }}
                onClick={() => onToggle(row.id)}
                onDoubleClick={() => {
                  setState({ view: "hosts", folderId: row.id, selectedHostId: null });
                  activateTab(null);
                }}
                onKeyDown={(ev) => {
                  if (ev.key === "Enter" || ev.key === " ") {
                    ev.preventDefault();
                    onToggle(row.id);
                  }
                }}
                onDragStart={(ev) => dragFolder(ev, row.id)}
                {...folderDropTarget(row.id, tree, (over) => setDropping(over ? row.id : null))}
              >
                <ChevronRight size={14} className="tree-chevron" data-open={row.open || undefined} aria-hidden="true" />
                <Icon size={15} strokeWidth={1.75} className="tree-icon" aria-hidden="true" />
                <span className="ellipsis tree-name">{row.name}</span>
                <span className="tree-count">{row.count}</span>
              </div>
            );
          }
          const p = row.profile;
          const address = addressText(p, hostUser(p, identities));
          const status = statuses.get(p.id);
          return (
            <div
              key={p.id}
              role="treeitem"
              aria-level={row.depth + 1}
              aria-selected={p.id === selectedId}
              tabIndex={0}
              draggable
              className="tree-row"
              data-testid="tree-host"
              data-host-name={p.name}
              title={`${address}\n${texts.connectHint}`}
              style={{ ...style, paddingLeft: 6 + row.depth * INDENT + 14 }}
              onClick={() => selectHost(p)}
              onDoubleClick={() => void connectHost(p.id)}
              onKeyDown={(ev) => {
                if (ev.key === "Enter") void connectHost(p.id);
              }}
              onDragStart={(ev) => dragHost(ev, p.id)}
            >
              <Server size={15} strokeWidth={1.75} className="tree-icon" aria-hidden="true" />
              <span className="tree-host-text">
                <span className="ellipsis tree-name">{p.name}</span>
                {showAddresses && <span className="ellipsis tree-address">{address}</span>}
              </span>
              {status && <span className={`badge badge-${stateBadge(status)}`} aria-hidden="true" />}
            </div>
          );
        })}
      </div>
    </div>
  );
}
