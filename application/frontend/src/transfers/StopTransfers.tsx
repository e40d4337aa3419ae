// The file pane toolbar's stop button: cancels every queued, running and
// paused transfer of the session, after asking.

import { useRef, useState } from "react";
import { CircleStop } from "lucide-react";
import { TransferService } from "../bridge/generated";
import { ConfirmDialog, IconButton } from "../ui";
import { stoppableTransfers } from "./panel";
import { stopTransfers } from "./stop";
import { transferTexts as t } from "./texts";
import type { LiveTransfer } from "./transferList";
import "./transfers.css";

export function StopTransfersButton({ transfers }: { transfers: LiveTransfer[] }) {
  // The count when the question opened: the title keeps it while items finish.
  const [asking, setAsking] = useState<number | null>(null);
  // The confirmation stops what is stoppable when it is pressed, not when it opened.
  const latest = useRef(transfers);
  latest.current = transfers;
  const count = stoppableTransfers(transfers).length;

  return (
    <>
      <IconButton
        icon={CircleStop}
        label={count > 0 ? t.stopTitle(count) : t.nothingToStop}
        className="stop-transfers"
        disabled={count === 0}
        data-testid="transfers-stop"
        onClick={() => setAsking(count)}
      />
      {asking !== null && (
        <ConfirmDialog
          title={t.stopConfirmTitle(asking)}
          confirmLabel={t.stopConfirm}
          onConfirm={() => stopTransfers(latest.current, (id) => TransferService.Cancel(id))}
          onClose={() => setAsking(null)}
        >
          <p>{t.stopConfirmBody}</p>
        </ConfirmDialog>
      )}
    </>
  );
}
