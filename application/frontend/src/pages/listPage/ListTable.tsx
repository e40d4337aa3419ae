// The body every list page shares: a loading line until the data is there,
// then either what the page has to say about an empty list (nothing matches
// the filter, or nothing exists yet) or the list itself. `ListTable` is that
// body as a table with fixed columns, for the pages that list records.

import type { ReactNode } from "react";
import "./listPage.css";

/** The line shown while a page's data is still being fetched. */
export function LoadingLine({ text }: { text: string }) {
  return <p className="list-empty">{text}</p>;
}

export interface ListStateProps {
  /** False until the data has arrived; the loading line shows until then. */
  loaded?: boolean;
  loadingText?: string;
  /** Whether there is nothing to list. */
  empty: boolean;
  /** Whether a search or filter is narrowing the list: an empty list then says nothing matched. */
  filtering: boolean;
  /** Shown when the list is empty because of the filter. */
  noMatches: ReactNode;
  /** Shown when there is nothing at all to list, with what to do about it. */
  nothing: ReactNode;
  children: ReactNode;
}

/** Picks what the list area shows: loading, no matches, nothing yet, or the list. */
export function ListState({ loaded = true, loadingText = "", empty, filtering, noMatches, nothing, children }: ListStateProps) {
  if (!loaded) return <LoadingLine text={loadingText} />;
  if (empty) return <>{filtering ? noMatches : nothing}</>;
  return <>{children}</>;
}

/** The line that says a filter matched nothing; it carries the test id of the page's empty state. */
export function NoMatches({ text, testId }: { text: string; testId: string }) {
  return (
    <p className="list-empty" data-testid={testId}>
      {text}
    </p>
  );
}

export interface Column {
  label: ReactNode;
  /** A fixed width (pixels or a CSS length); columns without one share the rest. */
  width?: number | string;
}

export interface ListTableProps<T> extends Omit<ListStateProps, "empty" | "children" | "noMatches"> {
  columns: readonly Column[];
  rows: readonly T[];
  /** The row's `<tr>`, usually spread with `rowProps`. */
  row: (item: T) => ReactNode;
  /** Text and test id of the line shown when the filter matches nothing. */
  noMatches: { text: string; testId: string };
  /** A click on the list's background, outside any row. */
  onBackgroundClick?: () => void;
}

export function ListTable<T>({ columns, rows, row, noMatches, onBackgroundClick, ...state }: ListTableProps<T>) {
  return (
    <div className="list-scroll" onClick={onBackgroundClick}>
      <ListState {...state} empty={rows.length === 0} noMatches={<NoMatches {...noMatches} />}>
        <table className="list-table">
          <colgroup>
            {columns.map((c, i) => (
              <col key={i} style={c.width === undefined ? undefined : { width: c.width }} />
            ))}
          </colgroup>
          <thead>
            <tr>
              {columns.map((c, i) => (
                <th key={i} scope="col">
                  {c.label}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>{rows.map(row)}</tbody>
        </table>
      </ListState>
    </div>
  );
}
