// The keys tab of the keychain page: chips by type, search, the list and the
// details of the selected key.

import { ClipboardCopy, Download, FileKey, KeyRound, Pencil, Trash2 } from "lucide-react";
import { useMemo, useRef, useState } from "react";
import type { Identity, Key, Profile } from "../../bridge/generated";
import { lastConnectedText } from "../hosts/rules";
import { Button, EmptyState, Menu, useMenu, type MenuEntry } from "../../ui";
import { ListTable } from "../listPage/ListTable";
import { ChipRow, DetailsPane, DetailsRow, DetailsSection, SearchField, rowProps } from "../listPage/parts";
import { filterKeys, keyChipCounts, keyUsers, shortFingerprint, typeAndSize, type KeyChip } from "./keychain";
import { keychainTexts as t } from "./texts";

export interface KeyActions {
  copyPublic: (k: Key) => void;
  copyPrivate: (k: Key) => void;
  exportPrivate: (k: Key) => void;
  rename: (k: Key) => void;
  remove: (k: Key) => void;
}

function usedByText(k: Key, identities: readonly Identity[], profiles: readonly Profile[]): string {
  const users = keyUsers(k, identities, profiles);
  const names = [...users.identities.map((i) => i.name), ...users.hosts.map((p) => p.name)];
  return names.length > 0 ? names.join(", ") : t.notUsedYet;
}

export function KeysTab({
  keys,
  identities,
  profiles,
  selectedId,
  onSelect,
  actions,
  viewOnly,
  openMenu,
  emptyActions,
}: {
  keys: readonly Key[];
  identities: readonly Identity[];
  profiles: readonly Profile[];
  selectedId: string | null;
  onSelect: (id: string | null) => void;
  actions: KeyActions;
  viewOnly: boolean;
  openMenu: (at: { x: number; y: number }, entries: MenuEntry[]) => void;
  emptyActions: React.ReactNode;
}) {
  const [chip, setChip] = useState<KeyChip>("all");
  const [search, setSearch] = useState("");
  const counts = keyChipCounts(keys);
  const shown = useMemo(() => filterKeys(keys, chip, search, identities, profiles), [keys, chip, search, identities, profiles]);
  const selected = keys.find((k) => k.id === selectedId) ?? null;
  const writeTitle = viewOnly ? t.viewOnly : undefined;

  const menuFor = (k: Key): MenuEntry[] => [
    { label: t.copyPublicKeyMenu, icon: ClipboardCopy, onSelect: () => actions.copyPublic(k), testId: "menu-copy-public" },
    { heading: t.exportPrivateKeyMenu },
    { label: t.toClipboard, indent: true, onSelect: () => actions.copyPrivate(k), testId: "menu-export-clipboard" },
    { label: t.toFile, indent: true, onSelect: () => actions.exportPrivate(k), testId: "menu-export-file" },
    "separator",
    { label: t.renameMenu, icon: Pencil, onSelect: () => actions.rename(k), disabled: viewOnly, title: writeTitle, testId: "menu-rename" },
    { label: t.deleteMenu, icon: Trash2, danger: true, onSelect: () => actions.remove(k), disabled: viewOnly, title: writeTitle, testId: "menu-delete" },
  ];

  const filtering = chip !== "all" || search.trim() !== "";

  return (
    <>
      <div className="list-toolbar">
        <ChipRow
          label={t.keys}
          value={chip}
          onChange={setChip}
          chips={[
            { id: "all", label: t.chipAll, count: counts.all },
            { id: "ED25519", label: "ED25519", count: counts.ED25519 },
            { id: "RSA", label: "RSA", count: counts.RSA },
            { id: "ECDSA", label: "ECDSA", count: counts.ECDSA },
          ]}
        />
        <SearchField value={search} onChange={setSearch} placeholder={t.keySearch} testId="key-search" />
      </div>
      <div className="list-body">
        <ListTable
          filtering={filtering}
          noMatches={{ text: t.noKeysMatch, testId: "keys-empty" }}
          nothing={
            <EmptyState icon={KeyRound} title={t.keys} testId="keys-empty" actions={emptyActions}>
              {t.noKeysBefore}
              <strong>{t.generateKey}</strong>
              {t.noKeysMiddle}
              <strong>{t.importKey}</strong>
              {t.noKeysAfter}
            </EmptyState>
          }
          onBackgroundClick={() => onSelect(null)}
          columns={[
            { label: t.columnKey },
            { label: t.columnType, width: 120 },
            { label: t.columnUsedBy, width: "26%" },
            { label: t.columnAdded, width: 120 },
          ]}
          rows={shown}
          row={(k) => (
            <tr
              key={k.id}
              data-id={k.id}
              {...rowProps({
                selected: k.id === selectedId,
                onSelect: () => onSelect(k.id),
                onOpen: viewOnly ? undefined : () => actions.rename(k),
                onMenu: (at) => openMenu(at, menuFor(k)),
                testId: "key-row",
              })}
            >
              <td>
                <div className="cell-main">{k.name}</div>
                <div className="cell-sub mono" title={k.fingerprint}>
                  {shortFingerprint(k.fingerprint)}
                </div>
              </td>
              <td>{typeAndSize(k)}</td>
              <td className="cell-sub">{usedByText(k, identities, profiles)}</td>
              <td>{lastConnectedText(k.added)}</td>
            </tr>
          )}
        />
        {selected && (
          <KeyDetails
            keyItem={selected}
            usedBy={usedByText(selected, identities, profiles)}
            actions={actions}
            viewOnly={viewOnly}
            onClose={() => onSelect(null)}
          />
        )}
      </div>
    </>
  );
}

function KeyDetails({
  keyItem: k,
  usedBy,
  actions,
  viewOnly,
  onClose,
}: {
  keyItem: Key;
  usedBy: string;
  actions: KeyActions;
  viewOnly: boolean;
  onClose: () => void;
}) {
  const writeTitle = viewOnly ? t.viewOnly : undefined;
  const exportMenu = useMenu();
  const exportButton = useRef<HTMLButtonElement>(null);
  const openExport = () => {
    if (!exportButton.current) return;
    exportMenu.openBelow(exportButton.current, [
      { label: t.toClipboard, icon: ClipboardCopy, onSelect: () => actions.copyPrivate(k), testId: "export-clipboard" },
      { label: t.toFile, icon: FileKey, onSelect: () => actions.exportPrivate(k), testId: "export-file" },
    ]);
  };
  return (
    <DetailsPane
      title={k.name}
      subtitle={typeAndSize(k)}
      onClose={onClose}
      testId="key-details"
      headerAction={
        <Button kind="ghost" icon={Pencil} disabled={viewOnly} title={writeTitle} onClick={() => actions.rename(k)}>
          {t.rename}
        </Button>
      }
      footer={
        <Button kind="danger" icon={Trash2} disabled={viewOnly} title={writeTitle} onClick={() => actions.remove(k)} data-testid="key-delete">
          {t.deleteKey}
        </Button>
      }
    >
      <DetailsSection title={t.publicKey}>
        <pre className="code-block wrap" data-testid="key-public">
          {k.publicKey}
        </pre>
        <div className="list-page-actions">
          <Button icon={ClipboardCopy} onClick={() => actions.copyPublic(k)} data-testid="key-copy-public">
            {t.copyPublicKey}
          </Button>
          <Button ref={exportButton} icon={Download} aria-haspopup="menu" onClick={openExport} data-testid="key-export">
            {t.export}
          </Button>
        </div>
      </DetailsSection>
      <DetailsSection title={t.details}>
        <dl>
          <DetailsRow label={t.fingerprint}>
            <span className="mono" data-testid="key-fingerprint">
              {k.fingerprint}
            </span>
          </DetailsRow>
          {k.comment && <DetailsRow label={t.comment}>{k.comment}</DetailsRow>}
          <DetailsRow label={t.usedBy}>{usedBy}</DetailsRow>
          <DetailsRow label={t.added}>{lastConnectedText(k.added)}</DetailsRow>
          <DetailsRow label={t.source}>{k.generated ? t.generatedHere : t.imported}</DetailsRow>
        </dl>
      </DetailsSection>
      {exportMenu.menu && <Menu at={exportMenu.menu.at} entries={exportMenu.menu.entries} onClose={exportMenu.close} />}
    </DetailsPane>
  );
}
