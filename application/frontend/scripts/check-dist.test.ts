import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { transform } from "esbuild";
import { foldedAssignments, htmlProblems, referencedFiles } from "./check-dist.mjs";

describe("page HTML rules", () => {
  it("index.html keeps a bare <head> and no inline script", () => {
    const html = readFileSync(fileURLToPath(new URL("../index.html", import.meta.url)), "utf8");
    expect(htmlProblems(html)).toEqual([]);
  });

  it.each([
    ['<head lang="en"><title>x</title></head>', /bare/],
    ["<html><body></body></html>", /one <head>/],
    ["<head><script>alert(1)</script></head>", /inline script/],
    ['<head><script type="module">import "/a.js"</script></head>', /inline script/],
    ['<head></head><body onload="go()"></body>', /event handler/],
    ['<head></head><img src="/a.png" onerror="x()">', /event handler/],
    ['<head></head><a href="javascript:go()">go</a>', /javascript:/],
  ])("rejects %s", (html, problem) => {
    expect(htmlProblems(html).join("\n")).toMatch(problem);
  });

  it("accepts module scripts with a source and lists local references", () => {
    const html =
      '<head><script type="module" crossorigin src="/assets/index-1.js"></script>' +
      '<link rel="stylesheet" href="/assets/index-2.css"></head><body><a href="https://example.org">x</a></body>';
    expect(htmlProblems(html)).toEqual([]);
    expect(referencedFiles(html)).toEqual(["/assets/index-1.js", "/assets/index-2.css"]);
  });
});

describe("folded logical assignments in scripts", () => {
  it.each([
    ['(C=>(C[C.SET=1]="SET"))(void 0||(i={}));', 1],
    ["f(void 0 ?? (q = []))", 1],
    ["if(i===void 0||(Mt=this._search(i),Mt===-1))return", 0],
    ["x!==void 0||(y=2)", 0],
    ["g(void 0||(a==b))", 0],
  ])("%s: %i", (js, count) => {
    expect(foldedAssignments(js)).toHaveLength(count);
  });

  // The shape of the emulator's mode-request handler: a local written through
  // `||=` and never read again. The page's build target must keep it whole.
  const handler = `export class H {
    requestMode(e, i) {
      let r;
      ((P) => (P[P.SET = 1] = "SET"))(r ||= {});
      return i ? e : 0;
    }
  }`;

  it("the page's es2022 target keeps the declaration", async () => {
    const { code } = await transform(handler, { minify: true, format: "esm", target: "es2022" });
    expect(foldedAssignments(code)).toEqual([]);
    const mod = await import(`data:text/javascript,${encodeURIComponent(code)}`);
    expect(new mod.H().requestMode(7, true)).toBe(7);
  });

  it("a lowered target is caught", async () => {
    const { code } = await transform(handler, { minify: true, format: "esm", target: "es2020" });
    expect(foldedAssignments(code)).toHaveLength(1);
  });
});
