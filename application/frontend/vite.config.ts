import { defineConfig } from "vitest/config";

export default defineConfig({
  base: "/",
  // esbuild compiles the TSX; no React plugin is needed.
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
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
