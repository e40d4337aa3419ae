// A terminal tab's files: this computer's pane beside the server's, and the
// session's transfers below them.

import { useCallback, useMemo, useState } from "react";
import { TransferPanel } from "../transfers/TransferPanel";
import { useSessionTransfers } from "../transfers/useTransfers";
import { partialTargets } from "./cells";
import type { PaneKind } from "./drag";
import { FilePane } from "./FilePane";
import "./files.css";

interface FilePanesProps {
  tabKey: string;
  sessionId: string;
  active: boolean;
  sessionEnded: boolean;
}

interface PaneFolder {
  path: string;
  home: string;
}

export function FilePanes({ tabKey, sessionId, active, sessionEnded }: FilePanesProps) {
  const transfers = useSessionTransfers(sessionId);
  const partials = useMemo(() => partialTargets(transfers), [transfers]);
  const [folders, setFolders] = useState<Partial<Record<PaneKind, PaneFolder>>>({});
  const [reveal, setReveal] = useState<Partial<Record<PaneKind, { path: string; seq: number }>>>({});

  const onFolder = useCallback((kind: PaneKind, path: string, home: string) => {
    setFolders((f) => (f[kind]?.path === path && f[kind]?.home === home ? f : { ...f, [kind]: { path, home } }));
  }, []);

  const showInFolder = useCallback((side: PaneKind, folder: string) => {
    setReveal((r) => ({ ...r, [side]: { path: folder, seq: (r[side]?.seq ?? 0) + 1 } }));
  }, []);

  const common = { sessionId, tabKey, active, sessionEnded, transfers, partials };
  return (
    <div className="file-area" data-testid="file-area">
      <div className="file-pane-row">
        <FilePane kind="local" {...common} otherFolder={folders.remote?.path ?? null} onFolder={onFolder} reveal={reveal.local ?? null} />
        <FilePane kind="remote" {...common} otherFolder={folders.local?.path ?? null} onFolder={onFolder} reveal={reveal.remote ?? null} />
      </div>
      <TransferPanel
        sessionId={sessionId}
        transfers={transfers}
        homes={{ local: folders.local?.home ?? "", remote: folders.remote?.home ?? "" }}
        onShowInFolder={showInFolder}
      />
    </div>
  );
}
