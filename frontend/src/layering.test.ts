// The page's folders depend on each other one way: no chain of imports leads
// from a folder back to itself. The files at the top of src/ (the channel,
// contracts, storage, i18n) are one floor under every folder; main.tsx, the
// entry that puts the page together, stands above them all.
import { describe, expect, it } from "vitest";

const sources = import.meta.glob<string>(["./**/*.{ts,tsx}", "!./**/*.test.{ts,tsx}"], {
  query: "?raw",
  import: "default",
  eager: true,
});

// "./frame/Frame.tsx" → "frame"; a file at the top is ".", main.tsx "main".
function room(path: string): string {
  if (path === "./main.tsx") return "main";
  const parts = path.split("/");
  return parts.length > 2 ? parts[1] : ".";
}

function resolve(from: string, spec: string): string {
  const out = from.split("/").slice(0, -1);
  for (const p of spec.split("/")) {
    if (p === "..") out.pop();
    else if (p !== ".") out.push(p);
  }
  return out.join("/");
}

// Every relative import, static or dynamic, as an arrow between two rooms.
function roomArrows(files: Record<string, string>): Map<string, Set<string>> {
  const arrows = new Map<string, Set<string>>();
  for (const [path, text] of Object.entries(files)) {
    for (const m of text.matchAll(/(?:\bfrom|\bimport)\s*\(?\s*["'](\.{1,2}\/[^"']+)["']/g)) {
      let target = resolve(path, m[1]);
      // An import of a folder is of its index file.
      if (!/\.[a-z]+$/.test(target) && !(target + ".ts" in files) && !(target + ".tsx" in files)) target += "/index.ts";
      const [a, b] = [room(path), room(target)];
      if (a === b) continue;
      if (!arrows.has(a)) arrows.set(a, new Set());
      arrows.get(a)!.add(b);
    }
  }
  return arrows;
}

// The first circle found, as the rooms along it, or undefined.
function findCircle(arrows: Map<string, Set<string>>): string[] | undefined {
  const done = new Set<string>();
  const visit = (r: string, path: string[]): string[] | undefined => {
    const at = path.indexOf(r);
    if (at >= 0) return [...path.slice(at), r];
    if (done.has(r)) return undefined;
    for (const next of arrows.get(r) ?? []) {
      const circle = visit(next, [...path, r]);
      if (circle) return circle;
    }
    done.add(r);
    return undefined;
  };
  for (const r of arrows.keys()) {
    const circle = visit(r, []);
    if (circle) return circle;
  }
  return undefined;
}

describe("the page's folders", () => {
  it("finds a circle through a folder's import back up, and none in the page", () => {
    const backUp = {
      "./shell/Root.tsx": 'import { Frame } from "../frame/Frame";',
      "./frame/Frame.tsx": 'import { store } from "../shell/store";\nconst p = () => import("../home/Page");',
      "./shell/store.ts": 'import { ipc } from "../ipc";',
      "./home/Page.tsx": 'import { Button } from "../kit";',
      "./kit/index.ts": "",
      "./ipc.ts": "",
    };
    expect(findCircle(roomArrows(backUp))).toEqual(["shell", "frame", "shell"]);
    const viaDynamic = { ...backUp, "./shell/Root.tsx": "", "./home/Page.tsx": 'import { s } from "../shell/store";\nimport "../frame/Frame";' };
    expect(findCircle(roomArrows(viaDynamic))).toEqual(["frame", "home", "frame"]);
    expect(findCircle(roomArrows(sources))).toBeUndefined();
  });
});
