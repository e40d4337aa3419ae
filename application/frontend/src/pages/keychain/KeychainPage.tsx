// The keychain page: the identities and keys of the active vault, with the
// dialogs that add, change, export and delete them.

import { Import, KeyRound, Plus, UserPlus } from "lucide-react";
import { useMemo, useState } from "react";
import { KeychainService, type Identity, type Key } from "../../bridge/generated";
import { showFailure, showToast, useStore } from "../../core/store";
import { useActiveVault } from "../../core/vaults";
import { Button, ConfirmDialog, Menu, useMenu, type MenuEntry } from "../../ui";
import { LoadingLine } from "../listPage/ListTable";
import { PageHeading, ProblemLine } from "../listPage/parts";
import { IdentitiesTab } from "./IdentitiesTab";
import { IdentityDialog } from "./IdentityDialog";
import { GenerateKeyDialog, ImportKeyDialog, RenameKeyDialog } from "./KeyDialogs";
import { KeysTab } from "./KeysTab";
import { deleteIdentityMessage, deleteKeyMessage, hostsUsingIdentity, keyUsers } from "./keychain";
import { keychainTexts as t } from "./texts";

type Tab = "identities" | "keys";
type Open =
  | { kind: "identity"; identity: Identity | null }
  | { kind: "generate" }
  | { kind: "import" }
  | { kind: "rename"; key: Key }
  | { kind: "delete-identity"; identity: Identity }
  | { kind: "delete-key"; key: Key }
  | null;

export function KeychainPage() {
  const keychain = useStore((s) => s.keychain);
  const profiles = useStore((s) => s.profiles);
  const { vault } = useActiveVault();
  const [tab, setTab] = useState<Tab>("identities");
  const [selectedIdentity, setSelectedIdentity] = useState<string | null>(null);
  const [selectedKey, setSelectedKey] = useState<string | null>(null);
  const [open, setOpen] = useState<Open>(null);
  const menu = useMenu();

  const vaultId = vault?.id ?? "";
  // Sharing roles arrive with the account's sync status; until then every
  // vault on this device is the user's own and writable.
  const viewOnly = false;
  const shared = false;

  const identities = useMemo(() => keychain.value.identities.filter((i) => i.vaultId === vaultId), [keychain.value, vaultId]);
  const keys = useMemo(() => keychain.value.keys.filter((k) => k.vaultId === vaultId), [keychain.value, vaultId]);
  const hosts = profiles.value.profiles;
  const writeTitle = viewOnly ? t.viewOnly : undefined;

  const clipboard = (text: string, done: string) =>
    navigator.clipboard.writeText(text).then(
      () => showToast(done),
      () => showToast(t.clipboardFailed, "error"),
    );

  const keyActions = {
    copyPublic: (k: Key) => void clipboard(k.publicKey, t.publicKeyCopied),
    copyPrivate: (k: Key) =>
      KeychainService.CopyKey(k.id).then(
        () => showToast(t.privateKeyCopied),
        (err: unknown) => void showFailure(err),
      ),
    exportPrivate: (k: Key) =>
      KeychainService.ExportKey(k.id).then(
        (path) => {
          if (path) showToast(t.privateKeySaved(path));
        },
        (err: unknown) => void showFailure(err),
      ),
    rename: (k: Key) => setOpen({ kind: "rename", key: k }),
    remove: (k: Key) => setOpen({ kind: "delete-key", key: k }),
  };

  const identityActions = {
    edit: (i: Identity) => setOpen({ kind: "identity", identity: i }),
    duplicate: (i: Identity) =>
      KeychainService.Duplicate(i.id).then(
        (copy) => setSelectedIdentity(copy.id),
        (err: unknown) => void showFailure(err),
      ),
    remove: (i: Identity) => setOpen({ kind: "delete-identity", identity: i }),
    showKey: (keyId: string) => {
      setTab("keys");
      setSelectedKey(keyId);
    },
  };

  const addEntries: MenuEntry[] = [
    { label: t.newIdentityMenu, icon: UserPlus, onSelect: () => setOpen({ kind: "identity", identity: null }), disabled: viewOnly || !vault, title: writeTitle },
    { label: t.generateKeyMenu, icon: Plus, onSelect: () => setOpen({ kind: "generate" }), disabled: viewOnly || !vault, title: writeTitle },
    { label: t.importKeyMenu, icon: Import, onSelect: () => setOpen({ kind: "import" }), disabled: viewOnly || !vault, title: writeTitle },
  ];

  const importButton = (
    <Button icon={Import} disabled={viewOnly || !vault} title={writeTitle} onClick={() => setOpen({ kind: "import" })} data-testid="keychain-import">
      {t.importKey}
    </Button>
  );
  const newIdentityButton = (
    <Button kind="primary" icon={UserPlus} disabled={viewOnly || !vault} title={writeTitle} onClick={() => setOpen({ kind: "identity", identity: null })} data-testid="keychain-new-identity">
      {t.newIdentity}
    </Button>
  );
  const generateButton = (
    <Button kind="primary" icon={KeyRound} disabled={viewOnly || !vault} title={writeTitle} onClick={() => setOpen({ kind: "generate" })} data-testid="keychain-generate">
      {t.generateKey}
    </Button>
  );

  return (
    <section
      className="page list-page"
      aria-label={t.heading}
      data-testid="keychain-page"
      onContextMenu={(ev) => {
        if ((ev.target as HTMLElement).closest("input, textarea")) return;
        ev.preventDefault();
        menu.open({ x: ev.clientX, y: ev.clientY }, addEntries);
      }}
    >
      <PageHeading
        title={t.heading}
        intro={vault ? t.intro(vault.name) : t.noVault}
        actions={
          <>
            {importButton}
            {tab === "identities" ? newIdentityButton : generateButton}
          </>
        }
      />
      <div className="list-tabs" role="tablist" aria-label={t.heading}>
        {(["identities", "keys"] as const).map((id) => (
          <button
            key={id}
            type="button"
            role="tab"
            className="list-tab"
            aria-selected={tab === id}
            data-testid={`keychain-tab-${id}`}
            onClick={() => setTab(id)}
          >
            {id === "identities" ? t.identities : t.keys}
            <span className="chip-count">{id === "identities" ? identities.length : keys.length}</span>
          </button>
        ))}
      </div>
      <ProblemLine text={keychain.problem ?? profiles.problem} />
      {!keychain.loaded ? (
        <LoadingLine text={t.loading} />
      ) : tab === "identities" ? (
        <IdentitiesTab
          identities={identities}
          keys={keys}
          profiles={hosts}
          selectedId={selectedIdentity}
          onSelect={setSelectedIdentity}
          actions={identityActions}
          viewOnly={viewOnly}
          openMenu={menu.open}
          emptyAction={newIdentityButton}
        />
      ) : (
        <KeysTab
          keys={keys}
          identities={identities}
          profiles={hosts}
          selectedId={selectedKey}
          onSelect={setSelectedKey}
          actions={keyActions}
          viewOnly={viewOnly}
          openMenu={menu.open}
          emptyActions={
            <>
              {generateButton}
              {importButton}
            </>
          }
        />
      )}
      {menu.menu && <Menu at={menu.menu.at} entries={menu.menu.entries} onClose={menu.close} />}
      {open?.kind === "identity" && (
        <IdentityDialog
          identity={open.identity}
          vaultId={vaultId}
          keys={keys}
          onSaved={(i) => setSelectedIdentity(i.id)}
          onClose={() => setOpen(null)}
        />
      )}
      {open?.kind === "generate" && (
        <GenerateKeyDialog
          vaultId={vaultId}
          onSaved={(k) => {
            setTab("keys");
            setSelectedKey(k.id);
          }}
          onClose={() => setOpen(null)}
        />
      )}
      {open?.kind === "import" && (
        <ImportKeyDialog
          vaultId={vaultId}
          onSaved={(k) => {
            setTab("keys");
            setSelectedKey(k.id);
          }}
          onClose={() => setOpen(null)}
        />
      )}
      {open?.kind === "rename" && <RenameKeyDialog keyItem={open.key} onSaved={(k) => setSelectedKey(k.id)} onClose={() => setOpen(null)} />}
      {open?.kind === "delete-identity" && (
        <ConfirmDialog
          title={t.deleteIdentityTitle(open.identity.name)}
          confirmLabel={t.delete}
          onClose={() => setOpen(null)}
          onConfirm={() => KeychainService.Delete(open.identity.id)}
        >
          <p data-testid="confirm-message">{deleteIdentityMessage(hostsUsingIdentity(open.identity.id, hosts).length, shared)}</p>
        </ConfirmDialog>
      )}
      {open?.kind === "delete-key" && (
        <ConfirmDialog
          title={t.deleteKeyTitle(open.key.name)}
          confirmLabel={t.delete}
          onClose={() => setOpen(null)}
          onConfirm={() => KeychainService.DeleteKey(open.key.id)}
        >
          <p data-testid="confirm-message">{deleteKeyMessage(open.key, keyUsers(open.key, identities, hosts), shared)}</p>
        </ConfirmDialog>
      )}
    </section>
  );
}
