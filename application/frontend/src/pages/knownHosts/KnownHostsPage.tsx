// The known-hosts page: the host keys Shellwick trusts, a filter, and removal
// of one key or of all of them.

import { Copy, RefreshCw, ShieldCheck, Trash2 } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { HostKeyService, type KnownHostEntry } from "../../bridge/generated";
import { reload, showFailure, showToast, useStore } from "../../core/store";
import { Button, ConfirmDialog, EmptyState, IconButton, Menu, useMenu } from "../../ui";
import { ListTable } from "../listPage/ListTable";
import { PageHeading, ProblemLine, SearchField, rowProps } from "../listPage/parts";
import { filterEntries, hostLabel, knownHostsTexts as t } from "./knownHosts";

type Question = { kind: "remove"; entry: KnownHostEntry } | { kind: "clear"; count: number };

export function KnownHostsPage() {
  const known = useStore((s) => s.knownHosts);
  const [filter, setFilter] = useState("");
  const [selected, setSelected] = useState<number | null>(null);
  const [question, setQuestion] = useState<Question | null>(null);
  const menu = useMenu();

  // Fresh from the file each time the page is shown.
  useEffect(() => {
    void reload.knownHosts();
  }, []);

  const entries = known.value;
  const shown = useMemo(() => filterEntries(entries, filter), [entries, filter]);

  const copyFingerprint = (entry: KnownHostEntry) => {
    navigator.clipboard.writeText(entry.fingerprint).then(
      () => showToast(t.fingerprintCopied),
      (err: unknown) => showFailure(err),
    );
  };

  const openMenu = (at: { x: number; y: number }, entry: KnownHostEntry) =>
    menu.open(at, [
      { label: t.copyFingerprint, icon: Copy, onSelect: () => copyFingerprint(entry), testId: "menu-copy-fingerprint" },
      "separator",
      {
        label: t.removeKeyMenu,
        icon: Trash2,
        danger: true,
        onSelect: () => setQuestion({ kind: "remove", entry }),
        testId: "menu-remove-key",
      },
    ]);

  return (
    <section className="page list-page" aria-label={t.heading} data-testid="known-hosts-page" onClick={() => setSelected(null)}>
      <PageHeading
        title={t.heading}
        count={known.loaded ? t.count(entries.length) : undefined}
        intro={t.intro}
        actions={
          <>
            <Button icon={RefreshCw} kind="ghost" onClick={() => void reload.knownHosts()} data-testid="known-hosts-reload">
              {t.reload}
            </Button>
            <Button
              icon={Trash2}
              kind="secondary"
              disabled={entries.length === 0}
              onClick={() => setQuestion({ kind: "clear", count: entries.length })}
              data-testid="known-hosts-clear"
            >
              {t.clearAll}
            </Button>
          </>
        }
      />
      <div className="list-toolbar">
        <SearchField value={filter} onChange={setFilter} placeholder={t.filterPlaceholder} label={t.filterLabel} testId="known-hosts-filter" />
      </div>
      <ProblemLine text={known.problem} />
      <div className="list-body">
        <ListTable
          loaded={known.loaded}
          loadingText={t.loading}
          filtering={filter.trim() !== ""}
          noMatches={{ text: t.noMatches, testId: "known-hosts-empty" }}
          nothing={
            <EmptyState icon={ShieldCheck} title={t.heading} testId="known-hosts-empty">
              {t.empty}
            </EmptyState>
          }
          columns={[
            { label: t.columnHost, width: "36%" },
            { label: t.columnType, width: "16%" },
            { label: t.columnFingerprint },
            { label: <span className="visually-hidden">{t.removeKeyButton}</span>, width: 56 },
          ]}
          rows={shown}
          row={(entry) => (
            <tr
              key={`${entry.line}:${entry.fingerprint}`}
              data-line={entry.line}
              {...rowProps({
                selected: selected === entry.line,
                onSelect: () => setSelected(entry.line),
                onMenu: (at) => openMenu(at, entry),
                testId: "known-host-row",
              })}
            >
              <td className="cell-main" title={entry.hosts.join(", ")}>
                {hostLabel(entry)}
              </td>
              <td>{entry.keyType}</td>
              <td className="mono" title={entry.fingerprint} data-testid="known-host-fingerprint">
                {entry.fingerprint}
              </td>
              <td className="cell-actions">
                <IconButton
                  icon={Trash2}
                  label={t.removeKeyButton}
                  data-testid="known-host-remove"
                  onClick={(ev) => {
                    ev.stopPropagation();
                    setQuestion({ kind: "remove", entry });
                  }}
                />
              </td>
            </tr>
          )}
        />
      </div>
      {menu.menu && <Menu at={menu.menu.at} entries={menu.menu.entries} onClose={menu.close} />}
      {question?.kind === "remove" && (
        <ConfirmDialog
          title={t.removeTitle(question.entry)}
          confirmLabel={t.remove}
          onClose={() => setQuestion(null)}
          onConfirm={() =>
            HostKeyService.Remove(question.entry.line, question.entry.fingerprint).finally(() => void reload.knownHosts())
          }
        >
          <p>{t.removeMessage}</p>
        </ConfirmDialog>
      )}
      {question?.kind === "clear" && (
        <ConfirmDialog
          title={t.clearTitle}
          confirmLabel={t.clearAll}
          onClose={() => setQuestion(null)}
          onConfirm={() => HostKeyService.Clear().finally(() => void reload.knownHosts())}
        >
          <p>{t.clearMessage(question.count)}</p>
        </ConfirmDialog>
      )}
    </section>
  );
}
