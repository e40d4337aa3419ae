// The active vault's card and the vault menu it opens: every vault in the
// user's order (draggable to reorder while not searching), a search over
// them when there are more than six, and "New vault". The account entries
// join this menu when the device can sign in to sync.

import { useEffect, useRef, useState } from "react";
import { ChevronsUpDown, Pencil, Plus, Search, Trash2 } from "lucide-react";
import { ProfileService, type Vault } from "../bridge/generated";
import { openDialog, showFailure, useStore } from "../core/store";
import { selectVault, useActiveVault } from "../core/vaults";
import { countText } from "../pages/hosts/rules";
import { texts } from "../texts";
import { IconButton } from "../ui";
import { vaultColour, vaultInitials } from "./vaults";

const VAULT_TYPE = "application/x-shellwick-vault";
const SEARCH_FROM = 7;

/** The vault order after dropping `dragged` on the upper or lower half of `target`. */
export function reorderVaults(ids: readonly string[], dragged: string, target: string, after: boolean): string[] {
  if (dragged === target) return [...ids];
  const rest = ids.filter((id) => id !== dragged);
  const at = rest.indexOf(target);
  if (at < 0) return [...ids];
  rest.splice(after ? at + 1 : at, 0, dragged);
  return rest;
}

export function VaultAvatar({ vault, size = 28 }: { vault: Vault; size?: number }) {
  return (
    <span className="vault-avatar" style={{ background: vaultColour(vault).hex, width: size, height: size }} aria-hidden="true">
      {vaultInitials(vault.name)}
    </span>
  );
}

export function VaultCard() {
  const { vault, vaults } = useActiveVault();
  const profiles = useStore((s) => s.profiles.value.profiles);
  const [open, setOpen] = useState(false);
  const card = useRef<HTMLButtonElement>(null);
  const hosts = vault ? profiles.filter((p) => p.vaultId === vault.id).length : 0;
  if (!vault) return null;
  return (
    <div className="vault-card-wrap">
      <button
        ref={card}
        type="button"
        className="vault-card"
        aria-haspopup="menu"
        aria-expanded={open}
        data-testid="vault-card"
        onClick={() => setOpen((o) => !o)}
      >
        <VaultAvatar vault={vault} size={32} />
        <span className="vault-card-text">
          <span className="vault-card-name ellipsis" data-testid="vault-card-name">
            {vault.name || texts.vaultFallbackName}
          </span>
          <span className="vault-card-meta">{countText(hosts, ...texts.hostWord)}</span>
        </span>
        <ChevronsUpDown size={15} className="muted" aria-hidden="true" />
      </button>
      {open && <VaultMenu vaults={vaults} activeId={vault.id} onClose={() => setOpen(false)} anchor={card} />}
    </div>
  );
}

function VaultMenu({ vaults, activeId, onClose, anchor }: { vaults: Vault[]; activeId: string; onClose: () => void; anchor: React.RefObject<HTMLElement | null> }) {
  const box = useRef<HTMLDivElement>(null);
  const [query, setQuery] = useState("");
  const [drop, setDrop] = useState<{ id: string; after: boolean } | null>(null);
  const searchable = vaults.length >= SEARCH_FROM;
  const needle = query.trim().toLowerCase();
  const shown = needle ? vaults.filter((v) => v.name.toLowerCase().includes(needle)) : vaults;

  useEffect(() => {
    box.current?.querySelector<HTMLElement>("input, [role=menuitemradio]")?.focus();
    const onDown = (ev: MouseEvent) => {
      const target = ev.target as Node;
      if (!box.current?.contains(target) && !anchor.current?.contains(target)) onClose();
    };
    window.addEventListener("mousedown", onDown, true);
    return () => window.removeEventListener("mousedown", onDown, true);
  }, [onClose, anchor]);

  const onKeyDown = (ev: React.KeyboardEvent) => {
    if (ev.key === "Escape") {
      ev.stopPropagation();
      if (query) setQuery("");
      else {
        onClose();
        anchor.current?.focus();
      }
    } else if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      ev.preventDefault();
      const items = Array.from(box.current?.querySelectorAll<HTMLElement>("[role^=menuitem]") ?? []);
      const at = items.indexOf(document.activeElement as HTMLElement);
      items[(at + (ev.key === "ArrowDown" ? 1 : -1) + items.length) % items.length]?.focus();
    }
  };

  const act = (fn: () => void) => () => {
    onClose();
    fn();
  };

  return (
    <div ref={box} className="vault-menu" role="menu" aria-label={texts.vaultMenu} data-testid="vault-menu" onKeyDown={onKeyDown}>
      <div className="menu-heading">{texts.vaultsHeading}</div>
      {searchable && (
        <label className="search-box vault-search">
          <Search size={14} aria-hidden="true" />
          <input type="search" aria-label={texts.vaultsSearch} placeholder={texts.vaultsSearch} data-testid="vault-search" value={query} onChange={(ev) => setQuery(ev.target.value)} />
        </label>
      )}
      {shown.length === 0 && <p className="vault-menu-empty">{texts.vaultsNoMatch}</p>}
      {shown.map((v) => (
        <div
          key={v.id}
          className="vault-row"
          data-drop={drop?.id === v.id ? (drop.after ? "after" : "before") : undefined}
          draggable={!needle}
          onDragStart={(ev) => {
            ev.dataTransfer.setData(VAULT_TYPE, v.id);
            ev.dataTransfer.effectAllowed = "move";
          }}
          onDragOver={(ev) => {
            if (needle || !ev.dataTransfer.types.includes(VAULT_TYPE)) return;
            ev.preventDefault();
            const r = ev.currentTarget.getBoundingClientRect();
            setDrop({ id: v.id, after: ev.clientY > r.top + r.height / 2 });
          }}
          onDragLeave={() => setDrop(null)}
          onDrop={(ev) => {
            const dragged = ev.dataTransfer.getData(VAULT_TYPE);
            const after = drop?.after ?? false;
            setDrop(null);
            if (!dragged) return;
            ev.preventDefault();
            const ids = reorderVaults(
              vaults.map((x) => x.id),
              dragged,
              v.id,
              after,
            );
            ProfileService.SetVaultOrder(ids).catch(showFailure);
          }}
        >
          <button
            type="button"
            role="menuitemradio"
            aria-checked={v.id === activeId}
            className="vault-row-main"
            title={texts.vaultSelect(v.name)}
            data-testid="vault-row"
            data-vault-name={v.name}
            onClick={act(() => selectVault(v.id))}
          >
            <VaultAvatar vault={v} size={22} />
            <span className="ellipsis">{v.name}</span>
          </button>
          <IconButton icon={Pencil} size={14} label={texts.vaultEdit(v.name)} role="menuitem" onClick={act(() => openDialog({ kind: "vault", vaultId: v.id }))} />
          {vaults.length > 1 && (
            <IconButton
              icon={Trash2}
              size={14}
              label={texts.vaultDelete(v.name)}
              role="menuitem"
              data-testid="vault-delete"
              onClick={act(() => openDialog({ kind: "deleteVault", vaultId: v.id }))}
            />
          )}
        </div>
      ))}
      <div className="menu-sep" role="separator" />
      <button type="button" role="menuitem" className="menu-item" data-testid="vault-new" onClick={act(() => openDialog({ kind: "vault" }))}>
        <span className="menu-icon" aria-hidden="true">
          <Plus size={15} />
        </span>
        <span className="menu-label">{texts.newVault}</span>
      </button>
    </div>
  );
}
