// One folder or host of the hosts page, as a grid tile or a list row.

import { memo } from "react";
import { ArrowRight, Folder as FolderIcon, Server } from "lucide-react";
import type { Profile } from "../../bridge/generated";
import { stateBadge, stateLabel } from "../../core/sessions";
import { texts } from "../../texts";
import { IconButton } from "../../ui";
import { dragFolder, dragHost } from "./moves";
import { lastConnectedText, osName } from "./rules";
import { fnv1a } from "../../sidebar/vaults";

const osHues = [265, 200, 150, 30, 340, 180, 45, 290];

/** The host's OS as a coloured letter mark; a plain server glyph when the OS is not known yet. */
export function OsMark({ os }: { os?: string }) {
  if (!os) {
    return (
      <span className="os-mark os-unknown" aria-hidden="true">
        <Server size={16} strokeWidth={1.75} />
      </span>
    );
  }
  const hue = osHues[fnv1a(os) % osHues.length];
  return (
    <span className="os-mark" style={{ "--os-hue": hue } as React.CSSProperties} title={osName(os)} aria-hidden="true">
      {osName(os).replace(/[^A-Za-z0-9]/g, "").slice(0, 2)}
    </span>
  );
}

export interface HostItemProps {
  profile: Profile;
  address: string;
  path: string;
  status: string | undefined;
  signIn: string;
  selected: boolean;
  list: boolean;
  filtering: boolean;
  onSelect: (profile: Profile) => void;
  onConnect: (profile: Profile) => void;
  onMenu: (profile: Profile, at: { x: number; y: number }) => void;
}

function rightText(profile: Profile, status: string | undefined): string {
  if (status) return stateLabel(status);
  return profile.lastConnected ? lastConnectedText(profile.lastConnected) : texts.neverConnected;
}

export const HostItem = memo(function HostItem(props: HostItemProps) {
  const { profile, address, path, status, signIn, selected, list, filtering, onSelect, onConnect, onMenu } = props;
  const common = {
    role: "option",
    "aria-selected": selected,
    tabIndex: 0,
    draggable: true,
    title: `${address}\n${texts.connectHint}`,
    "data-testid": "host-item",
    "data-host-id": profile.id,
    "data-host-name": profile.name,
    onClick: () => onSelect(profile),
    onDoubleClick: () => onConnect(profile),
    onKeyDown: (ev: React.KeyboardEvent) => {
      if (ev.target !== ev.currentTarget) return;
      if (ev.key === "Enter") onConnect(profile);
      else if (ev.key === " ") {
        ev.preventDefault();
        onSelect(profile);
      } else if (ev.key === "ContextMenu" || (ev.shiftKey && ev.key === "F10")) {
        ev.preventDefault();
        const r = ev.currentTarget.getBoundingClientRect();
        onMenu(profile, { x: r.left + 16, y: r.top + 24 });
      }
    },
    onContextMenu: (ev: React.MouseEvent) => {
      ev.preventDefault();
      ev.stopPropagation();
      onMenu(profile, { x: ev.clientX, y: ev.clientY });
    },
    onDragStart: (ev: React.DragEvent) => dragHost(ev, profile.id),
  };
  const hostPort = `${profile.host}${profile.port !== 22 ? `:${profile.port}` : ""}`;

  if (list) {
    return (
      <div className="host-row" {...common}>
        <span className="host-row-name">
          <OsMark os={profile.os} />
          <span className="ellipsis">{profile.name}</span>
          {status && <span className={`badge badge-${stateBadge(status)}`} aria-hidden="true" />}
        </span>
        <span className="ellipsis muted">{address}</span>
        <span className="ellipsis muted">—</span>
        {filtering && <span className="ellipsis muted">{path}</span>}
        <span className="ellipsis muted">{signIn}</span>
        <span className="ellipsis muted">
          {status === "connected" ? texts.connectedNow : profile.lastConnected ? lastConnectedText(profile.lastConnected) : texts.neverConnected}
        </span>
      </div>
    );
  }

  return (
    <div className="host-tile" {...common}>
      <div className="host-tile-top">
        <OsMark os={profile.os} />
        <div className="host-tile-titles">
          <span className="host-tile-name ellipsis">{profile.name}</span>
          <span className="host-tile-address ellipsis">{hostPort}</span>
        </div>
        <IconButton
          icon={ArrowRight}
          label={texts.connect}
          className="host-connect"
          data-testid="host-connect"
          onClick={(ev) => {
            ev.stopPropagation();
            onConnect(profile);
          }}
          onDoubleClick={(ev) => ev.stopPropagation()}
        />
      </div>
      <div className="host-tile-foot">
        <span className="ellipsis">{[filtering ? path : "", signIn].filter(Boolean).join(" · ")}</span>
        <span className="host-tile-status">
          {status && <span className={`badge badge-${stateBadge(status)}`} aria-hidden="true" />}
          <span data-testid="host-status">{rightText(profile, status)}</span>
        </span>
      </div>
    </div>
  );
});

export interface FolderItemProps {
  id: string;
  name: string;
  path: string;
  count: number;
  list: boolean;
  dropping: boolean;
  onOpen: (id: string) => void;
  onMenu: (id: string, at: { x: number; y: number }) => void;
  dropTarget: (id: string) => Record<string, (ev: React.DragEvent) => void>;
}

export const FolderItem = memo(function FolderItem({ id, name, path, count, list, dropping, onOpen, onMenu, dropTarget }: FolderItemProps) {
  return (
    <div
      className={list ? "host-row folder-row" : "folder-tile"}
      role="option"
      aria-selected={false}
      tabIndex={0}
      draggable
      data-testid="folder-item"
      data-folder-name={name}
      data-dropping={dropping || undefined}
      onDoubleClick={() => onOpen(id)}
      onKeyDown={(ev) => {
        if (ev.target !== ev.currentTarget) return;
        if (ev.key === "Enter") onOpen(id);
        else if (ev.key === "ContextMenu" || (ev.shiftKey && ev.key === "F10")) {
          ev.preventDefault();
          const r = ev.currentTarget.getBoundingClientRect();
          onMenu(id, { x: r.left + 16, y: r.top + 24 });
        }
      }}
      onContextMenu={(ev) => {
        ev.preventDefault();
        ev.stopPropagation();
        onMenu(id, { x: ev.clientX, y: ev.clientY });
      }}
      onDragStart={(ev) => dragFolder(ev, id)}
      {...dropTarget(id)}
    >
      <span className="folder-mark" aria-hidden="true">
        <FolderIcon size={16} strokeWidth={1.75} />
      </span>
      <span className="folder-titles">
        <span className="ellipsis folder-name">{name}</span>
        <span className="ellipsis muted">{[path, `${count} ${count === 1 ? "host" : "hosts"}`].filter(Boolean).join(" · ")}</span>
      </span>
    </div>
  );
});
