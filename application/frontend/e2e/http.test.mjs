// What the program serves in browser mode: the page with its security policy,
// the built files unchanged, and refusals for a wrong Host.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { distFile, httpGet, startShellwick } from "./harness.mjs";

const policyMeta = /^<meta http-equiv="Content-Security-Policy" content="([^"]*)"\s*\/?>/;

/** The directives of a policy, by name. */
function directives(policy) {
  const map = new Map();
  for (const part of policy.split(";")) {
    const [name, ...values] = part.trim().split(/\s+/);
    if (name) map.set(name.toLowerCase(), values);
  }
  return map;
}

function assertStrictScripts(policy, where) {
  const all = directives(policy);
  const scripts = all.get("script-src") ?? all.get("default-src");
  assert.ok(scripts, `${where} has no script-src: ${policy}`);
  assert.ok(scripts.includes("'self'"), `${where} script-src lacks 'self': ${policy}`);
  for (const loose of ["'unsafe-inline'", "'unsafe-eval'", "*", "data:", "http:"]) {
    assert.ok(!scripts.includes(loose), `${where} script-src allows ${loose}: ${policy}`);
  }
}

/** The page's HTML with the policy tag that the program inserts taken out again. */
function withoutPolicyMeta(html) {
  const at = html.indexOf("<head>") + "<head>".length;
  const match = policyMeta.exec(html.slice(at));
  assert.ok(match, "no policy meta tag right after <head>");
  return html.slice(0, at) + html.slice(at + match[0].length);
}

describe("files served in browser mode", { timeout: 60_000 }, () => {
  let app;

  before(async () => {
    app = await startShellwick();
  });

  after(async () => {
    await app?.stop();
  });

  it("prints one address line with a 64-digit hex token on 127.0.0.1", () => {
    const url = new URL(app.line);
    assert.equal(url.protocol, "http:");
    assert.equal(url.hostname, "127.0.0.1");
    assert.equal(url.pathname, "/");
    assert.match(app.token, /^[0-9a-f]{64}$/);
    assert.equal(app.line, app.line.trim());
  });

  for (const path of ["/", "/index.html"]) {
    it(`serves ${path} with the policy header and the same policy tag right after <head>`, async () => {
      const response = await httpGet(app, path);
      assert.equal(response.status, 200);
      assert.match(String(response.headers["content-type"]), /^text\/html/);
      const header = response.headers["content-security-policy"];
      assert.ok(header, "no Content-Security-Policy header");
      assertStrictScripts(header, "the header");

      const html = response.body.toString("utf8");
      const head = html.indexOf("<head>");
      assert.ok(head >= 0, "no bare <head> in the served page");
      const meta = policyMeta.exec(html.slice(head + "<head>".length));
      assert.ok(meta, `no policy tag right after <head>: ${html.slice(head, head + 120)}`);
      const metaPolicy = meta[1].replaceAll("&#39;", "'").replaceAll("&apos;", "'").replaceAll("&amp;", "&");
      assertStrictScripts(metaPolicy, "the meta tag");

      // Apart from the tag, the page is the build's index.html byte for byte.
      const built = distFile("index.html");
      assert.ok(built, "dist/index.html is missing: run npm run build");
      assert.equal(
        withoutPolicyMeta(html),
        built.toString("utf8"),
        "the program serves another build of the page: rebuild the front end, then the program",
      );
    });
  }

  it("puts the same policy in the tag as in the header", async () => {
    const response = await httpGet(app, "/");
    const html = response.body.toString("utf8");
    const meta = policyMeta.exec(html.slice(html.indexOf("<head>") + "<head>".length));
    assert.ok(meta, "no policy tag right after <head>");
    // The header is what counts for frame-ancestors; the tag repeats the whole
    // policy so a saved copy of the page keeps it too.
    assert.equal(meta[1], response.headers["content-security-policy"]);
  });

  it("serves the page's script and style under /assets/ unchanged, with the policy header", async () => {
    const html = (await httpGet(app, "/")).body.toString("utf8");
    const assets = [...html.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1]);
    assert.ok(assets.some((a) => a.endsWith(".js")), `no script under /assets/ in ${html}`);
    for (const asset of assets) {
      const response = await httpGet(app, asset);
      assert.equal(response.status, 200, asset);
      assert.ok(response.headers["content-security-policy"], `${asset} has no policy header`);
      if (asset.endsWith(".js")) assert.match(String(response.headers["content-type"]), /javascript/, asset);
      if (asset.endsWith(".css")) assert.match(String(response.headers["content-type"]), /^text\/css/, asset);
      const built = distFile(asset.slice(1));
      assert.ok(built, `${asset} is not in dist/`);
      assert.ok(response.body.equals(built), `${asset} differs from the built file`);
    }
  });

  it("refuses requests whose Host is not 127.0.0.1 with its port", async () => {
    for (const host of [`localhost:${app.port}`, `127.0.0.1:${app.port + 1}`, "127.0.0.1", "evil.example"]) {
      for (const path of ["/", "/index.html"]) {
        const response = await httpGet(app, path, { Host: host });
        assert.equal(response.status, 403, `GET ${path} with Host ${host}`);
        assert.ok(!response.body.toString("utf8").includes("<script"), "a refusal must not carry the page");
      }
    }
  });

  it("does not serve files from outside the page", async () => {
    for (const path of ["/assets/../../../../../../etc/passwd", "/assets/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd"]) {
      const response = await httpGet(app, path);
      assert.ok(!response.body.toString("utf8").includes("root:x:0:0"), path);
    }
  });
});
