import { defineConfig } from "vitest/config";

export default defineConfig({
  base: "/",
  // esbuild compiles the TSX; no React plugin is needed.
  esbuild: { jsx: "automatic" },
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
