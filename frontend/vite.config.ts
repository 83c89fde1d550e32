/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// The bundle ships the Figtree font and its licence beside the page. They come
// from the npm package so the build never downloads anything.
function figtreeFiles(): Plugin {
  return {
    name: "quorvantix-figtree",
    apply: "build",
    generateBundle() {
      const dir = here("./node_modules/@fontsource/figtree/");
      this.emitFile({
        type: "asset",
        fileName: "figtree.woff2",
        source: readFileSync(dir + "files/figtree-latin-400-normal.woff2"),
      });
      this.emitFile({ type: "asset", fileName: "OFL-Figtree.txt", source: readFileSync(dir + "LICENSE") });
    },
  };
}

// The page is served from the shell's own scheme, always same-origin; the
// crossorigin attributes only make some web views refuse the files.
function sameOriginTags(): Plugin {
  return {
    name: "quorvantix-same-origin",
    apply: "build",
    transformIndexHtml: { order: "post", handler: (html) => html.replace(/ crossorigin(?=[ >])/g, "") },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), figtreeFiles(), sameOriginTags()],
  resolve: { alias: { "@": here("./src") } },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Fonts must stay files: the security policy has no data: fonts.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test-setup.ts"],
    // Rendering whole screens in jsdom is slow on a loaded two-core machine;
    // a slow test is not a failing one.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
