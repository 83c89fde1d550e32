import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// Builds the kit gallery that the browser tests drive; never shipped.
export default defineConfig({
  root: fileURLToPath(new URL("./fixtures/kit", import.meta.url)),
  base: "/",
  plugins: [react(), tailwindcss()],
  build: {
    outDir: process.env.QV_KIT_OUT ?? fileURLToPath(new URL("../build/page-kit", import.meta.url)),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 4096,
  },
});
