// The identities tab of the keychain page: chips, search, the list and the
// details of the selected identity.

import { Copy, Pencil, Server, Trash2, UserRound } from "lucide-react";
import { useMemo, useState } from "react";
import type { Identity, Key, Profile } from "../../bridge/generated";
import { setState } from "../../core/store";
import { countText, lastConnectedText } from "../hosts/rules";
import { Button, EmptyState, type MenuEntry } from "../../ui";
import { ListTable } from "../listPage/ListTable";
import { ChipRow, DetailsPane, DetailsRow, DetailsSection, SearchField, rowProps } from "../listPage/parts";
import {
  filterIdentities,
  hostsUsingIdentity,
  identityChipCounts,
  identityKind,
  type IdentityChip,
} from "./keychain";
import { keychainTexts as t } from "./texts";

export interface IdentityActions {
  edit: (i: Identity) => void;
  duplicate: (i: Identity) => void;
  remove: (i: Identity) => void;
  showKey: (keyId: string) => void;
}

function signsInWith(i: Identity, keyName: Map<string, string>): { method: string; detail: string } {
  const method = t.methodLabels[identityKind(i)];
  if (i.keyId) return { method, detail: keyName.get(i.keyId) ?? t.none };
  if (i.hasPassword) return { method, detail: t.savedInKeychain };
  return { method: t.password, detail: t.askedWhenConnecting };
}

export function IdentitiesTab({
  identities,
  keys,
  profiles,
  selectedId,
  onSelect,
  actions,
  viewOnly,
  openMenu,
  emptyAction,
}: {
  identities: readonly Identity[];
  keys: readonly Key[];
  profiles: readonly Profile[];
  selectedId: string | null;
  onSelect: (id: string | null) => void;
  actions: IdentityActions;
  viewOnly: boolean;
  openMenu: (at: { x: number; y: number }, entries: MenuEntry[]) => void;
  emptyAction: React.ReactNode;
}) {
  const [chip, setChip] = useState<IdentityChip>("all");
  const [search, setSearch] = useState("");
  const counts = identityChipCounts(identities);
  const shown = useMemo(() => filterIdentities(identities, chip, search, keys, profiles), [identities, chip, search, keys, profiles]);
  const keyName = useMemo(() => new Map(keys.map((k) => [k.id, k.name])), [keys]);
  const selected = identities.find((i) => i.id === selectedId) ?? null;
  const writeTitle = viewOnly ? t.viewOnly : undefined;

  const menuFor = (i: Identity): MenuEntry[] => [
    { label: t.editMenu, icon: Pencil, onSelect: () => actions.edit(i), disabled: viewOnly, title: writeTitle, testId: "menu-edit" },
    { label: t.duplicate, icon: Copy, onSelect: () => actions.duplicate(i), disabled: viewOnly, title: writeTitle, testId: "menu-duplicate" },
    "separator",
    { label: t.deleteMenu, icon: Trash2, danger: true, onSelect: () => actions.remove(i), disabled: viewOnly, title: writeTitle, testId: "menu-delete" },
  ];

  const filtering = chip !== "all" || search.trim() !== "";

  return (
    <>
      <div className="list-toolbar">
        <ChipRow
          label={t.identities}
          value={chip}
          onChange={setChip}
          chips={[
            { id: "all", label: t.chipAll, count: counts.all },
            { id: "key", label: t.chipKey, count: counts.key },
            { id: "password", label: t.chipPassword, count: counts.password },
            { id: "both", label: t.chipBoth, count: counts.both },
          ]}
        />
        <SearchField value={search} onChange={setSearch} placeholder={t.identitySearch} testId="identity-search" />
      </div>
      <div className="list-body">
        <ListTable
          filtering={filtering}
          noMatches={{ text: t.noIdentitiesMatch, testId: "identities-empty" }}
          nothing={
            <EmptyState icon={UserRound} title={t.identities} testId="identities-empty" actions={emptyAction}>
              {t.noIdentitiesBefore}
              <strong>{t.newIdentity}</strong>
              {t.noIdentitiesAfter}
            </EmptyState>
          }
          onBackgroundClick={() => onSelect(null)}
          columns={[
            { label: t.columnIdentity },
            { label: t.columnSignsIn, width: "28%" },
            { label: t.columnHosts, width: 96 },
            { label: t.columnLastUsed, width: 130 },
          ]}
          rows={shown}
          row={(i) => {
            const hostCount = hostsUsingIdentity(i.id, profiles).length;
            const how = signsInWith(i, keyName);
            return (
              <tr
                key={i.id}
                data-id={i.id}
                {...rowProps({
                  selected: i.id === selectedId,
                  onSelect: () => onSelect(i.id),
                  onOpen: viewOnly ? undefined : () => actions.edit(i),
                  onMenu: (at) => openMenu(at, menuFor(i)),
                  testId: "identity-row",
                })}
              >
                <td>
                  <div className="cell-main">{i.name}</div>
                  <div className="cell-sub">{i.username}</div>
                </td>
                <td>
                  <div>{how.method}</div>
                  <div className="cell-sub">{how.detail}</div>
                </td>
                <td>{hostCount > 0 ? countText(hostCount, "host", "hosts") : t.none}</td>
                <td>{i.lastUsed ? lastConnectedText(i.lastUsed) : t.notUsedYet}</td>
              </tr>
            );
          }}
        />
        {selected && (
          <IdentityDetails
            identity={selected}
            keyName={keyName}
            hosts={hostsUsingIdentity(selected.id, profiles)}
            actions={actions}
            viewOnly={viewOnly}
            onClose={() => onSelect(null)}
          />
        )}
      </div>
    </>
  );
}

function IdentityDetails({
  identity,
  keyName,
  hosts,
  actions,
  viewOnly,
  onClose,
}: {
  identity: Identity;
  keyName: Map<string, string>;
  hosts: Profile[];
  actions: IdentityActions;
  viewOnly: boolean;
  onClose: () => void;
}) {
  const writeTitle = viewOnly ? t.viewOnly : undefined;
  const sortedHosts = [...hosts].sort((a, b) => a.name.localeCompare(b.name));
  const showHost = (p: Profile) => setState({ view: "hosts", folderId: p.folderId ?? "", selectedHostId: p.id });
  return (
    <DetailsPane
      title={identity.name}
      subtitle={identity.username}
      onClose={onClose}
      testId="identity-details"
      headerAction={
        <Button kind="ghost" icon={Pencil} disabled={viewOnly} title={writeTitle} onClick={() => actions.edit(identity)}>
          {t.edit}
        </Button>
      }
      footer={
        <>
          <Button icon={Copy} disabled={viewOnly} title={writeTitle} onClick={() => actions.duplicate(identity)}>
            {t.duplicate}
          </Button>
          <Button kind="danger" icon={Trash2} disabled={viewOnly} title={writeTitle} onClick={() => actions.remove(identity)}>
            {t.deleteIdentity}
          </Button>
        </>
      }
    >
      <DetailsSection title={t.signIn}>
        <dl>
          <DetailsRow label={t.method}>{t.methodLabels[identityKind(identity)]}</DetailsRow>
          <DetailsRow label={t.key}>
            {identity.keyId && keyName.has(identity.keyId) ? (
              <button type="button" className="link-button" onClick={() => actions.showKey(identity.keyId!)}>
                {keyName.get(identity.keyId)}
              </button>
            ) : (
              t.none
            )}
          </DetailsRow>
          <DetailsRow label={t.password}>{identity.hasPassword ? t.saved : t.notSaved}</DetailsRow>
          <DetailsRow label={t.lastUsed}>{identity.lastUsed ? lastConnectedText(identity.lastUsed) : t.notUsedYet}</DetailsRow>
        </dl>
      </DetailsSection>
      <DetailsSection title={hosts.length > 0 ? t.usedOn(hosts.length) : t.notUsedOnAnyHost}>
        <div className="link-list">
          {sortedHosts.map((p) => (
            <Button key={p.id} kind="secondary" icon={Server} onClick={() => showHost(p)}>
              {p.name}
            </Button>
          ))}
        </div>
      </DetailsSection>
    </DetailsPane>
  );
}
