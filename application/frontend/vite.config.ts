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
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "scripts/**/*.test.ts"],
  },
});
