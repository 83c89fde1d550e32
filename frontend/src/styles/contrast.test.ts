// Every text colour of the theme against every background it is drawn on,
// in both themes: the ratio of WCAG 2 must reach 4.5:1. The colours are read
// from the stylesheet itself, so a changed token is checked as it ships.
import { describe, expect, it } from "vitest";
import css from "./index.css?raw";

type Rgba = [number, number, number, number];

function block(selector: string): Record<string, string> {
  const start = css.indexOf(selector + " {");
  const body = css.slice(start, css.indexOf("}", start));
  const tokens: Record<string, string> = {};
  for (const m of body.matchAll(/(--[\w-]+):\s*([^;]+);/g)) tokens[m[1]] = m[2].trim();
  return tokens;
}

// The root's tokens in one theme: a light-dark() pair gives its first
// colour to the light theme and its second to the dark one.
function theme(which: 0 | 1): Record<string, string> {
  const tokens = block(":root");
  for (const [name, value] of Object.entries(tokens)) {
    const pair = /^light-dark\((.*)\)$/.exec(value);
    if (!pair) continue;
    let depth = 0;
    const comma = [...pair[1]].findIndex((ch) => (depth += ch === "(" ? 1 : ch === ")" ? -1 : 0) === 0 && ch === ",");
    tokens[name] = (which === 0 ? pair[1].slice(0, comma) : pair[1].slice(comma + 1)).trim();
  }
  return tokens;
}

const light = theme(0);
const dark = theme(1);

// sRGB (0..1 per channel) of an oklch() colour.
function fromOklch(l: number, c: number, h: number): [number, number, number] {
  const a = c * Math.cos((h * Math.PI) / 180);
  const b = c * Math.sin((h * Math.PI) / 180);
  const l3 = (l + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const m3 = (l - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s3 = (l - 0.0894841775 * a - 1.291485548 * b) ** 3;
  const linear = [
    4.0767416621 * l3 - 3.3077115913 * m3 + 0.2309699292 * s3,
    -1.2684380046 * l3 + 2.6097574011 * m3 - 0.3413193965 * s3,
    -0.0041960863 * l3 - 0.7034186147 * m3 + 1.707614701 * s3,
  ];
  const encode = (x: number) => {
    const v = Math.min(Math.max(x, 0), 1);
    return v <= 0.0031308 ? 12.92 * v : 1.055 * v ** (1 / 2.4) - 0.055;
  };
  return linear.map(encode) as [number, number, number];
}

function colour(theme: Record<string, string>, name: string): Rgba {
  const value = theme[name];
  if (!value) throw new Error("no token " + name);
  const ref = /^var\((--[\w-]+)\)$/.exec(value);
  if (ref) return colour(theme, ref[1]);
  const hex = /^#([0-9a-f]{3,8})$/i.exec(value);
  if (hex) {
    let h = hex[1];
    if (h.length <= 4) h = [...h].map((x) => x + x).join("");
    const byte = (i: number) => parseInt(h.slice(i, i + 2), 16) / 255;
    return [byte(0), byte(2), byte(4), h.length === 8 ? byte(6) : 1];
  }
  const ok = /^oklch\(([\d.]+)%\s+([\d.]+)\s+([\d.]+)\)$/.exec(value);
  if (ok) return [...fromOklch(Number(ok[1]) / 100, Number(ok[2]), Number(ok[3])), 1];
  throw new Error("cannot read " + name + ": " + value);
}

const over = (top: Rgba, bottom: Rgba, alpha = top[3]): Rgba => [0, 1, 2].map((i) => top[i] * alpha + bottom[i] * (1 - alpha)).concat(1) as Rgba;

function luminance([r, g, b]: Rgba): number {
  const f = (v: number) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
}

const ratio = (a: Rgba, b: Rgba) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

// The surfaces text stands on: the page, cards and menus (levels up to 5,
// where dialogs sit), the gray fill of badges and code blocks, the error strip.
const SURFACES = ["--background", "--surface-1", "--surface-2", "--surface-3", "--surface-4", "--surface-5"];
const PAIRS: [string, string[]][] = [
  ["--foreground", [...SURFACES, "--accent", "--destructive-light"]],
  ["--muted-foreground", [...SURFACES, "--accent", "--destructive-light"]],
  ["--destructive", [...SURFACES, "--destructive-light"]],
];

// Every surface a focused control can stand on: the page, each raised level
// (menus and dialogs reach the higher ones) and the gray fill.
const ALL_SURFACES = ["--background", ...Array.from({ length: 8 }, (_, i) => "--surface-" + (i + 1)), "--accent"];

// The focus ring: at least 2 px, drawn outside the control with a gap, so
// what it has to stand out from is the surface around the control.
describe("focus ring", () => {
  const rule = /\n\s*:focus-visible\s*\{([^}]*)\}/.exec(css)?.[1] ?? "";
  it("is an outline of 2 px or more with a gap to the control", () => {
    const width = /outline:\s*([\d.]+)px\s+solid\s+var\(--focus-ring\)/.exec(rule);
    const offset = /outline-offset:\s*([\d.]+)px/.exec(rule);
    expect(Number(width?.[1])).toBeGreaterThanOrEqual(2);
    expect(Number(offset?.[1])).toBeGreaterThan(0);
  });

  it.each(
    [
      ["light", light],
      ["dark", dark],
    ].flatMap(([name, theme]) => ALL_SURFACES.map((g) => [name, g, theme] as const)),
  )("%s theme: 3:1 on %s", (_name, ground, theme) => {
    const t = theme as Record<string, string>;
    const bg = over(colour(t, ground), colour(t, "--background"));
    expect(ratio(over(colour(t, "--focus-ring"), bg), bg)).toBeGreaterThanOrEqual(3);
  });
});

describe.each([
  ["light", light],
  ["dark", dark],
])("%s theme", (_name, theme) => {
  it.each(PAIRS.flatMap(([text, grounds]) => grounds.map((g) => [text, g])))("%s on %s", (text, ground) => {
    const bg = over(colour(theme, ground), colour(theme, "--background"));
    expect(ratio(over(colour(theme, text), bg), bg)).toBeGreaterThanOrEqual(4.5);
  });

  // The destructive button's label over its fill at rest (15 %) and on
  // hover (25 %), on the surfaces a card or a dialog gives it.
  it.each(SURFACES.flatMap((s) => [0.15, 0.25].map((a) => [s, a] as const)))("the destructive button on %s at %s", (surface, alpha) => {
    const fill = over(colour(theme, "--destructive-fill"), colour(theme, surface), alpha);
    expect(ratio(colour(theme, "--destructive-action"), fill)).toBeGreaterThanOrEqual(4.5);
  });
});

// A theme switch changes the root's color-scheme alone. A rule that selects
// on the dark class (the dark: variant makes one) would have WebKit match
// every element's rules again at each switch, which keeps memory each time.
describe("theme switch", () => {
  const sources = import.meta.glob("../**/*.tsx", { query: "?raw", import: "default", eager: true });
  const rules = css.replace(/\/\*[\s\S]*?\*\//g, "").replace(/@custom-variant dark[^;]*;/, "");
  it("has no rule that selects on the dark class", () => {
    expect(rules).not.toMatch(/\.dark\b/);
    expect(Object.keys(sources).length).toBeGreaterThan(10);
    const users = Object.entries(sources).filter(([, text]) => /(^|[\s"'`])dark:[\w[-]/m.test(text as string));
    expect(users.map(([file]) => file)).toEqual([]);
  });
});
