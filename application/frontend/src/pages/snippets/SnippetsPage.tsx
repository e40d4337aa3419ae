// The snippets page: saved commands with a search, a details pane, and the
// dialogs that create, edit and delete them.

import { Copy, Pencil, Plus, SquareCode, Trash2 } from "lucide-react";
import { useMemo, useState } from "react";
import { SnippetService, type Snippet } from "../../bridge/generated";
import { showFailure, showToast, useStore } from "../../core/store";
import { lastConnectedText } from "../hosts/rules";
import { Button, ConfirmDialog, EmptyState, Menu, useMenu } from "../../ui";
import { ListTable } from "../listPage/ListTable";
import { DetailsPane, DetailsSection, PageHeading, ProblemLine, SearchField, rowProps } from "../listPage/parts";
import { RunInTabButton } from "./RunInTabButton";
import { SnippetDialog } from "./SnippetDialog";
import { filterSnippets, lineCount, preview, snippetTexts as t } from "./snippets";

type Editing = { snippet: Snippet | null } | null;

export function SnippetsPage() {
  const snippets = useStore((s) => s.snippets);
  const [search, setSearch] = useState("");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [editing, setEditing] = useState<Editing>(null);
  const [deleting, setDeleting] = useState<Snippet | null>(null);
  const menu = useMenu();

  const list = snippets.value;
  const shown = useMemo(() => filterSnippets(list, search), [list, search]);
  const selected = list.find((s) => s.id === selectedId) ?? null;

  const copy = (s: Snippet) =>
    navigator.clipboard.writeText(s.contents).then(
      () => showToast(t.copied),
      (err: unknown) => showFailure(err),
    );

  const openMenu = (at: { x: number; y: number }, s: Snippet) =>
    menu.open(at, [
      { label: t.editMenu, icon: Pencil, onSelect: () => setEditing({ snippet: s }), testId: "menu-edit" },
      { label: t.copy, icon: Copy, onSelect: () => void copy(s), testId: "menu-copy" },
      "separator",
      { label: t.deleteMenu, icon: Trash2, danger: true, onSelect: () => setDeleting(s), testId: "menu-delete" },
    ]);

  const newButton = (
    <Button kind="primary" icon={Plus} onClick={() => setEditing({ snippet: null })} data-testid="snippet-new">
      {t.newSnippet}
    </Button>
  );

  return (
    <section className="page list-page" aria-label={t.heading} data-testid="snippets-page" onClick={() => setSelectedId(null)}>
      <PageHeading title={t.heading} intro={t.intro} actions={newButton} />
      <div className="list-toolbar">
        <SearchField value={search} onChange={setSearch} placeholder={t.searchPlaceholder} testId="snippet-search" />
      </div>
      <ProblemLine text={snippets.problem} />
      <div className="list-body">
        <ListTable
          loaded={snippets.loaded}
          loadingText={t.loading}
          filtering={search.trim() !== ""}
          noMatches={{ text: t.noMatches, testId: "snippets-empty" }}
          nothing={
            <EmptyState icon={SquareCode} title={t.heading} testId="snippets-empty" actions={newButton}>
              {t.emptyBefore}
              <strong>{t.newSnippet}</strong>
              {t.emptyAfter}
            </EmptyState>
          }
          columns={[{ label: t.columnSnippet }, { label: t.columnLines, width: 96 }, { label: t.columnUpdated, width: 140 }]}
          rows={shown}
          row={(s) => (
            <tr
              key={s.id}
              data-id={s.id}
              {...rowProps({
                selected: s.id === selectedId,
                onSelect: () => setSelectedId(s.id),
                onOpen: () => setEditing({ snippet: s }),
                onMenu: (at) => openMenu(at, s),
                testId: "snippet-row",
              })}
            >
              <td>
                <div className="cell-main">{s.name}</div>
                <div className="cell-sub mono">{preview(s.contents)}</div>
              </td>
              <td>{t.lines(lineCount(s.contents))}</td>
              <td>{s.updatedAt ? lastConnectedText(s.updatedAt) : t.unknown}</td>
            </tr>
          )}
        />
        {selected && (
          <DetailsPane
            title={selected.name}
            subtitle={t.lines(lineCount(selected.contents))}
            onClose={() => setSelectedId(null)}
            testId="snippet-details"
            headerAction={
              <Button kind="ghost" icon={Pencil} onClick={() => setEditing({ snippet: selected })}>
                {t.edit}
              </Button>
            }
            footer={
              <Button kind="danger" icon={Trash2} onClick={() => setDeleting(selected)} data-testid="snippet-delete">
                {t.deleteSnippet}
              </Button>
            }
          >
            <DetailsSection title={t.commands}>
              <pre className="code-block" data-testid="snippet-details-commands">
                {selected.contents}
              </pre>
              <div className="details-foot-inline list-page-actions">
                <Button icon={Copy} onClick={() => void copy(selected)}>
                  {t.copySnippet}
                </Button>
                <RunInTabButton snippet={selected} />
              </div>
              <p className="details-note">{t.runNote}</p>
            </DetailsSection>
            <DetailsSection title={t.updated}>
              <p className="details-note">{selected.updatedAt ? lastConnectedText(selected.updatedAt) : t.unknown}</p>
            </DetailsSection>
          </DetailsPane>
        )}
      </div>
      {menu.menu && <Menu at={menu.menu.at} entries={menu.menu.entries} onClose={menu.close} />}
      {editing && (
        <SnippetDialog snippet={editing.snippet} onSaved={(s) => setSelectedId(s.id)} onClose={() => setEditing(null)} />
      )}
      {deleting && (
        <ConfirmDialog
          title={t.deleteTitle(deleting.name)}
          confirmLabel={t.delete}
          onClose={() => setDeleting(null)}
          onConfirm={() => SnippetService.Delete(deleting.id)}
        >
          <p>
            {t.deleteMessage} {t.deleteReach}
          </p>
        </ConfirmDialog>
      )}
    </section>
  );
}

