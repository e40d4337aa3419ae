// The rows a pane draws for its scroll position: the ".." row (for going up
// and for drops into the parent), each fetched entry with its cells, and a
// blank row for an entry still on its way.

import { Folder } from "lucide-react";
import type { MouseEvent } from "react";
import type { Entry } from "../bridge/generated";
import { joinPath, type ColumnKey } from "./cells";
import { endDrag } from "./drag";
import { Cell } from "./FileCell";
import { isSelected, type Selection } from "./selection";
import { fileTexts } from "./texts";
import type { PaneActions } from "./usePaneActions";
import type { PaneDrag } from "./usePaneDrag";
import { ROW_HEIGHT, type PaneNavigation, type PaneRows } from "./usePaneNavigation";

export interface FileRowsProps {
  nav: PaneNavigation;
  rows: PaneRows;
  actions: PaneActions;
  drag: PaneDrag;
  sel: Selection;
  renaming: string | null;
  columns: readonly ColumnKey[];
  widths: Partial<Record<ColumnKey, number>>;
  rowWidth: number;
  /** Set when the pane shows a problem instead of rows. */
  hidden: boolean;
  onRowClick: (ev: MouseEvent, index: number, entry: Entry) => void;
  onRowMenu: (at: { x: number; y: number }, index: number, entry: Entry) => void;
}

export function FileRows({ nav, rows, actions, drag, sel, renaming, columns, widths, rowWidth, hidden, onRowClick, onRowMenu }: FileRowsProps) {
  const { info, path, sep, offset, goUp } = nav;
  const { dropFolder } = drag;
  return (
    <div className="file-rows" style={{ height: hidden ? 0 : rows.virtualizer.getTotalSize(), minWidth: rowWidth }}>
      {!hidden &&
        rows.items.map((item) => {
          const style = { transform: `translateY(${item.start}px)`, height: ROW_HEIGHT };
          if (item.index < offset) {
            return (
              <div
                key="parent"
                className={`file-row parent-row${dropFolder === info?.parent ? " drop-target" : ""}${sel.focusIndex === 0 ? " focused" : ""}`}
                style={style}
                data-testid="file-row-parent"
                onDoubleClick={goUp}
                onDragOver={(ev) => info && drag.dragOver(ev, info.parent)}
                onDrop={(ev) => info && void drag.drop(ev, info.parent)}
              >
                <span className="file-cell col-name" style={{ width: widths.name }}>
                  <Folder size={15} aria-hidden="true" /> {fileTexts.parentRow}
                </span>
              </div>
            );
          }
          const entry = rows.entryAt(item.index);
          if (!entry) return <div key={item.key} className="file-row loading" style={style} />;
          const partial = actions.partialOf(entry.name);
          const selected = isSelected(sel, entry.name);
          const folderPath = joinPath(path, entry.name, sep);
          const dropInto = entry.isDir && !partial;
          return (
            <div
              key={item.key}
              role="row"
              aria-selected={selected}
              className={`file-row${selected ? " selected" : ""}${sel.focusIndex === item.index ? " focused" : ""}${partial ? " partial" : ""}${entry.isDir && dropFolder === folderPath ? " drop-target" : ""}`}
              style={style}
              data-testid="file-row"
              data-name={entry.name}
              draggable={!partial && renaming !== entry.name}
              onClick={(ev) => onRowClick(ev, item.index, entry)}
              onDoubleClick={() => actions.openEntry(entry)}
              onContextMenu={(ev) => {
                ev.preventDefault();
                onRowMenu({ x: ev.clientX, y: ev.clientY }, item.index, entry);
              }}
              onDragStart={(ev) => drag.onRowDragStart(ev, item.index, entry)}
              onDragEnd={() => endDrag()}
              onDragOver={dropInto ? (ev) => drag.dragOver(ev, folderPath) : undefined}
              onDrop={dropInto ? (ev) => void drag.drop(ev, folderPath) : undefined}
            >
              {columns.map((c) => (
                <Cell
                  key={c}
                  column={c}
                  entry={entry}
                  partial={partial}
                  width={widths[c] ?? 0}
                  renaming={renaming === entry.name}
                  onRename={(name) => void actions.rename(entry.name, name)}
                />
              ))}
            </div>
          );
        })}
    </div>
  );
}

/** What the pane says below the ".." row: a problem, an empty folder, or that it is still loading. */
export function PaneMessage({ kind, problem, listed, count, filtering }: { kind: string; problem: string | null; listed: boolean; count: number; filtering: boolean }) {
  if (problem) {
    return (
      <p className="file-pane-empty error" role="alert" data-testid={`pane-${kind}-problem`}>
        {problem}
      </p>
    );
  }
  if (!listed) return <p className="file-pane-empty">{fileTexts.loading}</p>;
  if (count > 0) return null;
  return (
    <p className="file-pane-empty" data-testid={`pane-${kind}-empty`}>
      {filtering ? fileTexts.noMatches : fileTexts.emptyFolder}
    </p>
  );
}
