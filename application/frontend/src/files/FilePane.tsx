// One file pane: a folder of this computer or of the tab's server, listed
// through the program's listings and shown a screenful of rows at a time.
// The selection is kept by name (see selection.ts); acting on it first
// fetches every name in it, so an action covers exactly what is selected.
// The pane's parts: usePaneNavigation (folder, view, history, rows),
// usePaneActions (what is done with rows, and the menus), usePaneKeys and
// useRectSelection (keys, clicks, the selection rectangle), usePaneDrag
// (drags) and usePaneEvents (edits, desktop drops, transfers).

import { useRef, useState } from "react";
import type { LiveTransfer } from "../transfers/useTransfers";
import { Menu, useMenu } from "../ui";
import { columnSetFor, columnSets, type PartialSource } from "./cells";
import type { PaneKind } from "./drag";
import { FileRows, PaneMessage } from "./FileRows";
import { PaneDialogs } from "./PaneDialogs";
import { ColumnHeadings, PaneToolbar } from "./PaneToolbar";
import { emptySelection, selectionSize, type Selection } from "./selection";
import { fileTexts } from "./texts";
import { useColumnWidths } from "./useColumnWidths";
import { usePaneActions } from "./usePaneActions";
import { usePaneDrag } from "./usePaneDrag";
import { usePaneEvents } from "./usePaneEvents";
import { usePaneKeys } from "./usePaneKeys";
import { usePaneNavigation, usePaneRows } from "./usePaneNavigation";
import { useRectSelection } from "./useRectSelection";

export interface FilePaneProps {
  kind: PaneKind;
  /** The tab's session: the remote pane's files, and every transfer's session. */
  sessionId: string;
  tabKey: string;
  active: boolean;
  /** The session has ended: the remote pane says so instead of listing. */
  sessionEnded: boolean;
  transfers: readonly LiveTransfer[];
  /** Unfinished transfers by destination path: their partial files show as such. */
  partials: ReadonlyMap<string, PartialSource>;
  /** The other pane's folder: where Upload or Download puts the selection. */
  otherFolder: string | null;
  onFolder: (kind: PaneKind, folder: string, home: string) => void;
  /** A folder to show ("Show in folder"); a new `seq` asks again. */
  reveal: { path: string; seq: number } | null;
}

export function FilePane(props: FilePaneProps) {
  const { kind, sessionId, tabKey, active, sessionEnded, transfers, partials, otherFolder, onFolder, reveal } = props;
  const [sel, setSel] = useState<Selection>(emptySelection);
  // The selection as of the last render, for handlers that finish after awaiting.
  const selRef = useRef(sel);
  selRef.current = sel;
  const [renaming, setRenaming] = useState<string | null>(null);
  const menu = useMenu();
  const root = useRef<HTMLElement>(null);
  const body = useRef<HTMLDivElement>(null);

  const nav = usePaneNavigation({ kind, sessionId, active, sessionEnded, onFolder, reveal, root, body, setSel, setRenaming });
  const { info, snap, path, offset } = nav;
  const rows = usePaneRows(nav, body);
  const actions = usePaneActions({ kind, sessionId, nav, partials, otherFolder, selRef, setSel, setRenaming });
  const rect = useRectSelection({ body, rows, offset, selRef, setSel });
  const keys = usePaneKeys({ nav, rows, actions, sel, selRef, setSel, renaming, setRenaming, root, cancelRect: rect.cancel });
  const drag = usePaneDrag({ kind, sessionId, tabKey, nav, actions, selRef, setSel });
  const { editProblem, dismissEditProblem } = usePaneEvents({ kind, sessionId, active, listing: nav.listing, transfers, path, sep: nav.sep, refresh: nav.refresh });

  const columnSet = columnSetFor(nav.sep);
  const columns = columnSets[columnSet];
  const { widths: allWidths, startResize } = useColumnWidths(columnSet);
  const widths = allWidths[columnSet];
  const rowWidth = columns.reduce((sum, c) => sum + (widths[c] ?? 0), 0);

  const ended = kind === "remote" && sessionEnded;
  const problem = ended ? fileTexts.connectionEnded : snap.problem;
  const side = kind === "local" ? fileTexts.local : fileTexts.remote;

  return (
    <section
      ref={root}
      className="file-pane"
      data-file-pane
      data-testid={`file-pane-${kind}`}
      data-path={path}
      data-count={snap.count}
      aria-label={fileTexts.paneLabel(side)}
      onMouseUp={keys.onMouseUp}
    >
      <PaneToolbar kind={kind} nav={nav} actions={actions} transfers={transfers} selected={selectionSize(sel, snap.count)} otherFolder={otherFolder} ended={ended} />
      {editProblem && (
        <p className="error file-pane-problem" role="alert" data-testid="file-edit-error" onClick={dismissEditProblem}>
          {editProblem}
        </p>
      )}
      <div className="file-table" aria-busy={snap.loading}>
        {/* A large server folder takes a moment to read: the bar shows it is on its way. */}
        {snap.loading && <div className="file-loading" role="progressbar" aria-label={fileTexts.loading} data-testid={`pane-${kind}-loading`} />}
        <ColumnHeadings nav={nav} columns={columns} widths={widths} rowWidth={rowWidth} onResize={startResize} />
        <div
          ref={body}
          className={`file-body${drag.dropFolder === path ? " drop-target" : ""}`}
          tabIndex={0}
          role="grid"
          aria-multiselectable="true"
          data-testid={`pane-${kind}-rows`}
          data-session-id={kind === "remote" ? sessionId : undefined}
          data-drop-dir={kind === "remote" && info ? path : undefined}
          onKeyDown={keys.onKeyDown}
          onPointerDown={rect.onPointerDown}
          onPointerMove={rect.onPointerMove}
          onPointerUp={rect.onPointerEnd}
          onPointerCancel={rect.onPointerEnd}
          onContextMenu={(ev) => {
            if ((ev.target as HTMLElement).closest(".file-row")) return;
            ev.preventDefault();
            menu.open({ x: ev.clientX, y: ev.clientY }, actions.paneMenu());
          }}
          onDragOver={(ev) => info && drag.dragOver(ev, path)}
          onDragLeave={drag.leave}
          onDrop={(ev) => info && void drag.drop(ev, path)}
        >
          <FileRows
            nav={nav}
            rows={rows}
            actions={actions}
            drag={drag}
            sel={sel}
            renaming={renaming}
            columns={columns}
            widths={widths}
            rowWidth={rowWidth}
            hidden={!!problem}
            onRowClick={keys.onRowClick}
            onRowMenu={(at, index, entry) => menu.open(at, actions.rowMenu(index, entry))}
          />
          {/* Below the ".." row, which stays for going up and for drops. */}
          <PaneMessage kind={kind} problem={problem} listed={info !== null} count={snap.count} filtering={nav.view.filter !== ""} />
          {rect.box && <div className="select-rect" style={rect.box} />}
        </div>
      </div>
      {menu.menu && <Menu at={menu.menu.at} entries={menu.menu.entries} onClose={menu.close} />}
      <PaneDialogs actions={actions} sep={nav.sep} />
    </section>
  );
}
