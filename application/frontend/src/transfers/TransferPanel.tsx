// The session's transfer panel below the file panes: a heading with counts
// and bulk buttons, then one row per item with its progress and actions.

import { useId } from "react";
import { ArrowDown, ArrowUp, FolderOpen, Pause, Play, RotateCw, X, type LucideIcon } from "lucide-react";
import { TransferService } from "../bridge/generated";
import { showFailure } from "../core/store";
import { Button, IconButton } from "../ui";
import {
  bulkActions,
  displayName,
  folderLine,
  panelHeading,
  progressFraction,
  rowActions,
  showInFolderTarget,
  statusText,
  summaryParts,
  visibleRows,
  type Side,
  type TransferAction,
} from "./panel";
import { transferTexts as t } from "./texts";
import type { LiveTransfer } from "./transferList";
import "./transfers.css";

export interface TransferPanelProps {
  sessionId: string;
  transfers: LiveTransfer[];
  homes: { local: string; remote: string };
  onShowInFolder: (side: Side, folder: string) => void;
}

/** Runs a queue call; a failure shows as an error notice. */
function call(action: Promise<void>): void {
  action.catch(showFailure);
}

const actionLooks: Record<TransferAction, { icon: LucideIcon; label: string }> = {
  pause: { icon: Pause, label: t.pause },
  resume: { icon: Play, label: t.resume },
  cancel: { icon: X, label: t.cancel },
  retry: { icon: RotateCw, label: t.retry },
  show: { icon: FolderOpen, label: t.show },
};

export function TransferPanel({ sessionId, transfers, homes, onShowInFolder }: TransferPanelProps) {
  const headingId = useId();
  const { rows, more } = visibleRows(transfers);
  const { pauseOrResume, canClear } = bulkActions(transfers);

  const runAction = (item: LiveTransfer, action: TransferAction) => {
    switch (action) {
      case "pause":
        return call(TransferService.Pause(item.id));
      case "resume":
        return call(TransferService.Resume(item.id));
      case "cancel":
        return call(TransferService.Cancel(item.id));
      case "retry":
        return call(TransferService.Retry(item.id));
      case "show": {
        const { side, folder } = showInFolderTarget(item);
        return onShowInFolder(side, folder);
      }
    }
  };

  return (
    <section className="transfer-panel" data-testid="transfer-panel" aria-labelledby={headingId}>
      <header className="transfer-head">
        <h2 id={headingId} className="transfer-heading" title={panelHeading(transfers)}>
          {t.heading}
          <span className="transfer-summary">{summaryParts(transfers).map((part) => t.separator + part).join("")}</span>
        </h2>
        <div className="transfer-bulk">
          {pauseOrResume === "pause" && (
            <Button kind="ghost" className="btn-small" icon={Pause} data-testid="transfers-pause-all" onClick={() => call(TransferService.PauseAll(sessionId))}>
              {t.pauseAll}
            </Button>
          )}
          {pauseOrResume === "resume" && (
            <Button kind="ghost" className="btn-small" icon={Play} data-testid="transfers-resume-all" onClick={() => call(TransferService.ResumeAll(sessionId))}>
              {t.resumeAll}
            </Button>
          )}
          <Button
            kind="ghost"
            className="btn-small"
            disabled={!canClear}
            title={t.clearFinishedTitle}
            data-testid="transfers-clear"
            onClick={() => call(TransferService.ClearFinished(sessionId))}
          >
            {t.clearFinished}
          </Button>
        </div>
      </header>
      <div className="transfer-scroll">
        {rows.length === 0 ? (
          <p className="transfer-empty">{t.empty}</p>
        ) : (
          <ul className="transfer-list">
            {rows.map((item) => (
              <TransferRow key={item.id} item={item} homes={homes} onAction={(action) => runAction(item, action)} />
            ))}
          </ul>
        )}
        {more && <p className="transfer-more">{more}</p>}
      </div>
    </section>
  );
}

interface TransferRowProps {
  item: LiveTransfer;
  homes: { local: string; remote: string };
  onAction: (action: TransferAction) => void;
}

function TransferRow({ item, homes, onAction }: TransferRowProps) {
  const download = item.direction === "download";
  const DirectionIcon = download ? ArrowDown : ArrowUp;
  const directionLabel = download ? t.download : t.upload;
  const name = displayName(item.name);
  const folders = folderLine(item, homes);
  const status = statusText(item);
  const showBar = item.state === "running" && !item.waiting;
  const fraction = progressFraction(item);
  return (
    <li className="transfer-row" data-testid="transfer-row" data-state={item.state} data-name={item.name}>
      <span className="transfer-direction" data-direction={download ? "download" : "upload"} title={directionLabel}>
        <DirectionIcon size={14} strokeWidth={2} aria-hidden="true" />
        <span className="visually-hidden">{directionLabel}</span>
      </span>
      <div className="transfer-what">
        <span className="transfer-name" title={name}>
          {name}
        </span>
        <span className="transfer-folders" title={folders}>
          {folders}
        </span>
      </div>
      <div className="transfer-status">
        {showBar && (
          <div
            className="transfer-bar"
            role="progressbar"
            aria-label={t.progressLabel(name)}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={fraction === null ? undefined : Math.round(fraction * 100)}
            data-indeterminate={fraction === null || undefined}
          >
            <span style={{ width: `${(fraction ?? 0) * 100}%` }} />
          </div>
        )}
        <span className="transfer-status-text" title={status}>
          {status}
        </span>
      </div>
      <div className="transfer-actions">
        {rowActions(item).map((action) => {
          const { icon, label } = actionLooks[action];
          return <IconButton key={action} icon={icon} label={label} size={14} data-testid={`transfer-action-${action}`} onClick={() => onAction(action)} />;
        })}
      </div>
    </li>
  );
}
