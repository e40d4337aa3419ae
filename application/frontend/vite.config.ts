import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

const require = createRequire(import.meta.url);

/** The fonts the page ships, whose licence (SIL OFL 1.1) must travel with them. */
const FONT_PACKAGES = ["@fontsource-variable/inter", "@fontsource-variable/jetbrains-mono"];

/** Puts each shipped font's licence text beside the font files, as assets/licenses/<font>.txt. */
function fontLicences(): Plugin {
  return {
    name: "font-licences",
    generateBundle() {
      for (const pkg of FONT_PACKAGES) {
        const file = require.resolve(`${pkg}/LICENSE`);
        this.emitFile({ type: "asset", fileName: `assets/licenses/${pkg.split("/")[1]}.txt`, source: readFileSync(file, "utf8") });
      }
    },
  };
}

export default defineConfig({
  base: "/",
  // esbuild compiles the TSX; no React plugin is needed.
  esbuild: { jsx: "automatic" },
  plugins: [fontLicences()],
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    // ES2022 keeps logical assignments (`x ||= {}`) as they are. Lowered to
    // `x || (x = {})` and minified, esbuild drops the declaration of a variable
    // that is only written and keeps the write to an undeclared name: the
    // emulator's mode-request handler then throws a ReferenceError on the first
    // DECRQM a program sends. Chromium and WebKitGTK both run ES2022.
    target: "es2022",
    // Every asset is a file under /assets/: data: URLs would need a looser policy.
    assetsInlineLimit: 0,
    // The page is carried inside the program and loaded from memory, so one
    // larger script (the terminal emulator is most of it) costs nothing.
    chunkSizeWarningLimit: 1024,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "scripts/**/*.test.ts"],
  },
});
