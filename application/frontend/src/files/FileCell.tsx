// One cell of a file row, and the name's editor while a row is renamed.

import { useRef, useState } from "react";
import { ArrowDown, ArrowUp, FileSymlink, Folder, File as FileIcon } from "lucide-react";
import type { Entry } from "../bridge/generated";
import { displayName, formatDate, formatSize, nameText, partialRow, typeText, type ColumnKey } from "./cells";
import { fileTexts } from "./texts";

export interface CellProps {
  column: ColumnKey;
  entry: Entry;
  partial: ReturnType<typeof partialRow>;
  width: number;
  renaming: boolean;
  onRename: (name: string) => void;
}

export function Cell({ column, entry, partial, width, renaming, onRename }: CellProps) {
  const style = { width };
  switch (column) {
    case "name": {
      const Icon = entry.isLink ? FileSymlink : entry.isDir ? Folder : FileIcon;
      const text = partial ? displayName(partial.name) : nameText(entry);
      return (
        <span className="file-cell col-name" style={style} title={partial ? fileTexts.transferring : text}>
          {partial ? partial.direction === "upload" ? <ArrowUp size={15} aria-hidden="true" /> : <ArrowDown size={15} aria-hidden="true" /> : <Icon size={15} aria-hidden="true" />}
          {renaming ? <RenameInput name={entry.name} onDone={onRename} /> : <span className="file-name">{text}</span>}
          {partial && <span className="partial-percent">{partial.percent}%</span>}
        </span>
      );
    }
    case "size":
      return (
        <span className="file-cell col-size" style={style}>
          {partial ? formatSize(partial.bytes) : entry.isDir ? "" : formatSize(entry.size)}
        </span>
      );
    case "type":
      return (
        <span className="file-cell col-type" style={style}>
          {typeText(entry)}
        </span>
      );
    case "modified":
      return (
        <span className="file-cell col-modified" style={style}>
          {formatDate(entry.modTime)}
        </span>
      );
    case "perms":
      return (
        <span className="file-cell col-perms mono" style={style}>
          {entry.perm}
        </span>
      );
    default:
      return (
        <span className={`file-cell col-${column}`} style={style}>
          {(column === "attrs" ? entry.attrs : column === "owner" ? entry.owner : entry.group) ?? ""}
        </span>
      );
  }
}

function RenameInput({ name, onDone }: { name: string; onDone: (name: string) => void }) {
  const [text, setText] = useState(name);
  const done = useRef(false);
  const finish = (value: string) => {
    if (done.current) return;
    done.current = true;
    onDone(value);
  };
  return (
    <input
      className="rename-input"
      data-testid="rename-input"
      aria-label={fileTexts.renameLabel(displayName(name))}
      autoFocus
      value={text}
      onFocus={(ev) => {
        // The name without its extension is selected, as file managers do.
        const dot = name.lastIndexOf(".");
        ev.target.setSelectionRange(0, dot > 0 ? dot : name.length);
      }}
      onChange={(ev) => setText(ev.target.value)}
      onClick={(ev) => ev.stopPropagation()}
      onKeyDown={(ev) => {
        ev.stopPropagation();
        if (ev.key === "Enter") finish(text.trim());
        else if (ev.key === "Escape") finish(name);
      }}
      onBlur={() => finish(text.trim())}
    />
  );
}
