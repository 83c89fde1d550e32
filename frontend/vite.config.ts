/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { Features } from "lightningcss";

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

// The Latin face of the page's font is asked for by the page head itself, so
// it arrives while the script is still being read: the first frame waits for
// that face (main.tsx), and the stylesheet alone would ask for it only once
// the script has run and the page has text to draw. It is the one font file
// the home page shows; Figtree stays unasked until text needs it. A face
// renamed by the font package stops the build rather than quietly losing
// the head start.
function preloadFirstFont(): Plugin {
  return {
    name: "quorvantix-first-font",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const file = Object.keys(ctx.bundle ?? {}).find((f) => /^assets\/inter-latin-opsz-normal-[^/]+\.woff2$/.test(f));
        if (!file) throw new Error("the Latin face of Inter is not in the bundle");
        // Fonts are always fetched in CORS mode, so the early request must
        // be one too, or the face would be fetched a second time.
        return [
          {
            tag: "link",
            attrs: { rel: "preload", href: "/" + file, as: "font", type: "font/woff2", crossorigin: "anonymous" },
            injectTo: "head",
          },
        ];
      },
    },
  };
}

// The scripts are written in ASCII, every other character as a \u escape
// (the page's Chinese texts sit in its main script). The web process reads
// an ASCII script as the bytes it received; one with other characters is
// decoded into a 16-bit copy kept beside those bytes, about twice their
// size again. Outside comments such characters only appear in string,
// template and regular expression literals, where the escape means the
// same character.
function asciiScripts(): Plugin {
  return {
    name: "quorvantix-ascii-scripts",
    apply: "build",
    generateBundle(_options, bundle) {
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== "chunk") continue;
        if (/String\.raw/.test(chunk.code) && /[^\x00-\x7f]/.test(chunk.code))
          throw new Error(`${chunk.fileName}: a raw template would change under \\u escapes`);
        chunk.code = chunk.code.replace(/[^\x00-\x7f]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), figtreeFiles(), sameOriginTags(), preloadFirstFont(), asciiScripts()],
  resolve: { alias: { "@": here("./src") } },
  // The colour tokens are light-dark() pairs that the root's color-scheme
  // chooses between (styles/index.css). The minifier would otherwise rewrite
  // them for older browsers into custom properties that a theme switch
  // changes, which is what the pairs are there to avoid.
  css: { lightningcss: { exclude: Features.LightDark } },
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
    // Each test file still gets a fresh environment and fresh modules, in a
    // context of its own inside a shared worker thread rather than in a
    // process of its own: about half the processor time of the default.
    pool: "vmThreads",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test-setup.ts"],
    // Stylesheets are left out of tests, except the one whose colour tokens
    // the contrast test reads as text.
    css: { include: [/src\/styles\/index\.css/] },
    // Rendering whole screens in jsdom is slow on a loaded two-core machine;
    // a slow test is not a failing one.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
