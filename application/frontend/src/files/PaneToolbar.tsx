// A pane's head and toolbar: its side with the transfer button, history and
// folder buttons, the path box and the filter; and the column headings, which
// sort by name, size or date and resize by their edge.

import type { PointerEvent } from "react";
import { ArrowLeft, ArrowRight, ArrowUpToLine, Download, FolderInput, FolderPlus, House, RefreshCw, Upload } from "lucide-react";
import type { SortKey } from "../bridge/generated";
import { StopTransfersButton } from "../transfers/StopTransfers";
import type { LiveTransfer } from "../transfers/useTransfers";
import { Button, IconButton } from "../ui";
import { resolveTyped, type ColumnKey } from "./cells";
import type { PaneKind } from "./drag";
import { PathBox } from "./PathBox";
import { fileTexts } from "./texts";
import type { PaneActions } from "./usePaneActions";
import type { PaneNavigation } from "./usePaneNavigation";

export interface PaneToolbarProps {
  kind: PaneKind;
  nav: PaneNavigation;
  actions: PaneActions;
  transfers: readonly LiveTransfer[];
  /** How many rows are selected. */
  selected: number;
  otherFolder: string | null;
  /** The session has ended: nothing can be made or sent from this pane. */
  ended: boolean;
}

export function PaneToolbar({ kind, nav, actions, transfers, selected, otherFolder, ended }: PaneToolbarProps) {
  const { pane, info, path, sep, atRoot, view, changeView, history, go, goUp, goBack, goForward, refresh } = nav;
  const side = kind === "local" ? fileTexts.local : fileTexts.remote;
  const atHome = !info || !info.home || info.path === info.home;
  return (
    <>
      <header className="file-pane-head">
        <span className="file-pane-title">{side}</span>
        <Button
          kind="secondary"
          icon={kind === "local" ? Upload : Download}
          disabled={selected === 0 || otherFolder === null || ended}
          title={selected === 0 ? fileTexts.selectFirst : undefined}
          data-testid={`pane-${kind}-transfer`}
          onClick={() => void actions.transferChosen()}
        >
          {kind === "local" ? fileTexts.upload : fileTexts.download}
        </Button>
      </header>
      <div className="file-toolbar">
        <IconButton icon={ArrowLeft} label={fileTexts.back} disabled={history.back.length === 0} onClick={goBack} />
        <IconButton icon={ArrowRight} label={fileTexts.forward} disabled={history.forward.length === 0} onClick={goForward} />
        <IconButton icon={ArrowUpToLine} label={fileTexts.up} disabled={atRoot} data-testid={`pane-${kind}-up`} onClick={goUp} />
        <StopTransfersButton transfers={transfers as LiveTransfer[]} />
        <IconButton icon={RefreshCw} label={fileTexts.refresh("F5")} data-testid={`pane-${kind}-refresh`} onClick={refresh} />
        <IconButton icon={House} label={fileTexts.home} disabled={atHome} onClick={() => info && void go(info.home)} />
        <IconButton
          icon={FolderPlus}
          label={fileTexts.newFolder}
          data-testid={`pane-${kind}-new-folder`}
          disabled={!info || ended}
          onClick={() => actions.setDialog({ kind: "name", what: "folder" })}
        />
        {kind === "local" && <IconButton icon={FolderInput} label={fileTexts.changeFolder} onClick={() => void actions.chooseFolder()} />}
        <PathBox pane={pane} path={path} sep={sep} hidden={view.hidden} onOpen={(t) => void go(resolveTyped(t, info?.home ?? "", sep))} testId={`pane-${kind}-path`} />
        <input
          className="file-filter"
          type="search"
          aria-label={fileTexts.filterLabel}
          placeholder={fileTexts.filterPlaceholder}
          data-testid={`pane-${kind}-filter`}
          value={view.filter}
          onChange={(ev) => changeView({ ...view, filter: ev.target.value })}
        />
      </div>
    </>
  );
}

const sortKeyOf = (c: ColumnKey): SortKey | null => (c === "name" || c === "size" || c === "modified" ? c : null);

export function ColumnHeadings({
  nav,
  columns,
  widths,
  rowWidth,
  onResize,
}: {
  nav: PaneNavigation;
  columns: readonly ColumnKey[];
  widths: Partial<Record<ColumnKey, number>>;
  rowWidth: number;
  onResize: (ev: PointerEvent<HTMLSpanElement>, column: ColumnKey) => void;
}) {
  const { view, changeView } = nav;
  // A second click on the sorted column turns the order round.
  const sortBy = (key: SortKey) => changeView(view.sort === key ? { ...view, desc: !view.desc } : { ...view, sort: key, desc: false });
  return (
    <div className="file-header" role="row" style={{ minWidth: rowWidth }}>
      {columns.map((c) => {
        const sortKey = sortKeyOf(c);
        const arrow = sortKey && view.sort === sortKey ? (view.desc ? " ↓" : " ↑") : "";
        return (
          <span key={c} role="columnheader" className={`file-cell col-${c}`} style={{ width: widths[c] }} data-testid={`col-${c}`}>
            {sortKey ? (
              <button type="button" className="col-sort" onClick={() => sortBy(sortKey)}>
                {fileTexts.columns[c]}
                {arrow}
              </button>
            ) : (
              <span className="col-label">{fileTexts.columns[c]}</span>
            )}
            <span className="col-resizer" role="separator" aria-label={fileTexts.resizeColumn(fileTexts.columns[c]!)} onPointerDown={(ev) => onResize(ev, c)} />
          </span>
        );
      })}
    </div>
  );
}
