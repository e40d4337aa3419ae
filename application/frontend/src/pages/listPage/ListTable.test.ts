// The list body's choice between loading, no matches, nothing yet and the
// table, rendered to markup as the page shows it.

import { createElement, type ReactNode } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { ListState, ListTable } from "./ListTable";

const nothing = createElement("div", { "data-testid": "nothing" }, "Nothing yet");

function table(rows: string[], state: { loaded?: boolean; filtering?: boolean } = {}): string {
  return renderToStaticMarkup(
    createElement(ListTable<string>, {
      loaded: state.loaded,
      loadingText: "Loading…",
      filtering: state.filtering ?? false,
      noMatches: { text: "No matches.", testId: "things-empty" },
      nothing,
      columns: [{ label: "Name" }, { label: "Size", width: 96 }, { label: "Used", width: "26%" }],
      rows,
      row: (r) => createElement("tr", { key: r, "data-id": r }, createElement("td", null, r)),
    }),
  );
}

describe("list body", () => {
  it.each([
    ["loading, whatever the rows", ["a"], { loaded: false, filtering: true }, "Loading…", ["No matches.", "Nothing yet", "<table"]],
    ["no matches while filtering", [], { filtering: true }, 'data-testid="things-empty">No matches.', ["Nothing yet", "Loading…", "<table"]],
    ["nothing yet without a filter", [], {}, 'data-testid="nothing"', ["No matches.", "Loading…", "<table"]],
    ["the rows once there are some, filter or not", ["a", "b"], { filtering: true }, '<tr data-id="a"><td>a</td></tr><tr data-id="b">', ["No matches.", "Nothing yet", "Loading…"]],
  ])("shows %s", (_name, rows, state, shown, absent) => {
    const html = table(rows, state);
    expect(html).toContain(shown);
    for (const text of absent) expect(html).not.toContain(text);
  });

  it("gives each column its heading and only the fixed ones a width", () => {
    const html = table(["a"]);
    expect(html).toContain('<colgroup><col/><col style="width:96px"/><col style="width:26%"/></colgroup>');
    expect(html).toContain('<thead><tr><th scope="col">Name</th><th scope="col">Size</th><th scope="col">Used</th></tr></thead>');
  });

  it("shows the list's own content when it is not a table", () => {
    const render = (empty: boolean, filtering: boolean, children: ReactNode = "the list") =>
      renderToStaticMarkup(createElement(ListState, { empty, filtering, noMatches: "no match", nothing: "nothing", children }));
    expect(render(false, true)).toBe("the list");
    expect(render(true, true)).toBe("no match");
    expect(render(true, false)).toBe("nothing");
  });
});
