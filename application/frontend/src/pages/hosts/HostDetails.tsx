// The selected host's details beside the list: what it is, its state, and
// the ways to connect.

import { useEffect, useRef } from "react";
import { FolderOpen, Pencil, Play, X } from "lucide-react";
import type { Profile } from "../../bridge/generated";
import { stateBadge, stateLabel } from "../../core/sessions";
import { openDialog, setState } from "../../core/store";
import { connectHost } from "../../tabs/actions";
import { texts } from "../../texts";
import { Button, IconButton } from "../../ui";
import { OsMark } from "./HostItems";
import { isLive, lastConnectedText, osName } from "./rules";

/** How long after the selecting click the pane ignores the pointer, and how far the pointer may move meanwhile. */
const SETTLE_MS = 400;
const SETTLE_PX = 4;

export function HostDetails({ profile, status }: { profile: Profile; status: string | undefined }) {
  const pane = useRef<HTMLElement>(null);

  // The second click of a double-click must not land in the pane that the first one opened.
  useEffect(() => {
    const el = pane.current;
    if (!el) return;
    el.style.pointerEvents = "none";
    let origin: { x: number; y: number } | null = null;
    const release = () => {
      el.style.pointerEvents = "";
      window.removeEventListener("mousemove", onMove);
    };
    const onMove = (ev: MouseEvent) => {
      origin ??= { x: ev.clientX, y: ev.clientY };
      if (Math.hypot(ev.clientX - origin.x, ev.clientY - origin.y) > SETTLE_PX) release();
    };
    window.addEventListener("mousemove", onMove);
    const timer = setTimeout(release, SETTLE_MS);
    return () => {
      clearTimeout(timer);
      release();
    };
  }, []);

  const live = isLive(status);
  return (
    <aside ref={pane} className="host-details" aria-label={texts.hostDetails} data-testid="host-details">
      <div className="host-details-head">
        <OsMark os={profile.os} />
        <div className="host-details-titles">
          <h2 className="ellipsis">{profile.name}</h2>
          {profile.os && <span className="muted">{osName(profile.os)}</span>}
        </div>
        <IconButton icon={Pencil} label={texts.edit} onClick={() => openDialog({ kind: "host", vaultId: profile.vaultId, profileId: profile.id })} />
        <IconButton icon={X} label={texts.cancel} onClick={() => setState({ selectedHostId: null })} />
      </div>
      <p className="host-details-state">
        {status ? (
          <span className="pill" data-testid="details-status">
            <span className={`badge badge-${stateBadge(status)}`} aria-hidden="true" />
            {stateLabel(status)}
          </span>
        ) : profile.lastConnected ? (
          texts.lastConnected(lastConnectedText(profile.lastConnected))
        ) : (
          texts.neverConnected
        )}
      </p>
      <div className="host-details-actions">
        <Button kind="primary" icon={Play} data-testid="details-connect" onClick={() => void connectHost(profile.id)}>
          {live ? texts.open : texts.connect}
        </Button>
        <Button icon={FolderOpen} onClick={() => void connectHost(profile.id, "files")}>
          {texts.sftp}
        </Button>
      </div>
    </aside>
  );
}
