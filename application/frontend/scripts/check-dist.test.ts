import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { htmlProblems, referencedFiles } from "./check-dist.mjs";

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
