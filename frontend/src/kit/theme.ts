// The kit's fixed tables: shapes, type scale, weights, densities, motion and
// badge colours. Components read every size and radius from here.

export type ShapeName = "pill" | "rounded" | "sharp";

export interface Shape {
  item: string;
  bg: string;
  focusRing: string;
  mergedBg: string;
  container: string;
  button: string;
  input: string;
  bgRadius: number;
  containerRadius: number;
  mergedRadius: number;
}

export const shapes: Record<ShapeName, Shape> = {
  pill: {
    item: "rounded-[20px]",
    bg: "rounded-[20px]",
    focusRing: "rounded-[22px]",
    mergedBg: "rounded-2xl",
    container: "rounded-3xl",
    button: "rounded-[20px]",
    input: "rounded-[20px]",
    bgRadius: 20,
    containerRadius: 24,
    mergedRadius: 16,
  },
  rounded: {
    item: "rounded-lg",
    bg: "rounded-lg",
    focusRing: "rounded-[10px]",
    mergedBg: "rounded-lg",
    container: "rounded-xl",
    button: "rounded-lg",
    input: "rounded-lg",
    bgRadius: 8,
    containerRadius: 12,
    mergedRadius: 8,
  },
  sharp: {
    item: "rounded-[1px]",
    bg: "rounded-[1px]",
    focusRing: "rounded-[3px]",
    mergedBg: "rounded-[1px]",
    container: "rounded-[1px]",
    button: "rounded-[1px]",
    input: "rounded-[1px]",
    bgRadius: 1,
    containerRadius: 1,
    mergedRadius: 1,
  },
};

// Menus never take pill radii.
export function menuShape(shape: ShapeName): ShapeName {
  return shape === "sharp" ? "sharp" : "rounded";
}

export type TypeKind = "display" | "title" | "subtitle" | "body" | "caption" | "micro";
export type Density = "default" | "compact";

const typeClasses: Record<TypeKind, Record<Density, string>> = {
  display: {
    default: "text-[length:var(--fs-display,28px)] leading-[var(--lh-display,34px)]",
    compact: "text-[length:var(--fs-display-compact,24px)] leading-[var(--lh-display-compact,30px)]",
  },
  title: {
    default: "text-[length:var(--fs-title,16px)] leading-[var(--lh-title,22px)]",
    compact: "text-[length:var(--fs-title-compact,15px)] leading-[var(--lh-title-compact,20px)]",
  },
  subtitle: {
    default: "text-[length:var(--fs-subtitle,14px)] leading-[var(--lh-subtitle,20px)]",
    compact: "text-[length:var(--fs-subtitle-compact,13px)] leading-[var(--lh-subtitle-compact,18px)]",
  },
  body: {
    default: "text-[length:var(--fs-body,13px)] leading-[var(--lh-body,20px)]",
    compact: "text-[length:var(--fs-body-compact,12px)] leading-[var(--lh-body-compact,18px)]",
  },
  caption: {
    default: "text-[length:var(--fs-caption,12px)] leading-[var(--lh-caption,16px)]",
    compact: "text-[length:var(--fs-caption-compact,11px)] leading-[var(--lh-caption-compact,14px)]",
  },
  micro: {
    default: "text-[length:var(--fs-micro,11px)] leading-[var(--lh-micro,14px)]",
    compact: "text-[length:var(--fs-micro-compact,10px)] leading-[var(--lh-micro-compact,12px)]",
  },
};

// The class pair of a kind at a density (default unless given).
export function typeClass(kind: TypeKind, density: Density = "default"): string {
  return typeClasses[kind][density];
}

export const fontWeights = {
  normal: "'wght' 400, 'opsz' 14",
  semibold: "'wght' 550, 'opsz' 18",
  bold: "'wght' 700, 'opsz' 25",
} as const;

export type WeightName = keyof typeof fontWeights;

// The CSS weight that goes with each variation setting. Inter follows its
// axes, but the systems' Chinese fonts (PingFang SC, Noto Sans CJK SC) are
// static faces that only a font weight selects: without it every Chinese
// heading would stay regular beside semibold Latin.
export const fontWeightValues: Record<WeightName, number> = { normal: 400, semibold: 600, bold: 700 };

// The style of a text weight: Inter's axes and the matching CSS weight,
// always set together.
export function weight(name: WeightName): { fontVariationSettings: string; fontWeight: number } {
  return { fontVariationSettings: fontWeights[name], fontWeight: fontWeightValues[name] };
}

export interface DensityRow {
  control: string;
  controlHeight: number;
  segmentItem: string;
  segmentPad: string;
  text: string;
  field: string;
  type: Density;
  px: string;
  itemPx: string;
  gap: string;
  icon: number;
}

export const densities: Record<Density, DensityRow> = {
  default: {
    control: "h-9",
    controlHeight: 36,
    segmentItem: "h-7",
    segmentPad: "p-1",
    text: typeClass("body", "default"),
    field: typeClass("body", "default") + " pointer-coarse:text-[16px]",
    type: "default",
    px: "px-3",
    itemPx: "px-2",
    gap: "gap-2",
    icon: 16,
  },
  compact: {
    control: "h-7",
    controlHeight: 28,
    segmentItem: "h-6",
    segmentPad: "p-0.5",
    text: typeClass("body", "compact"),
    field: typeClass("body", "compact") + " pointer-coarse:text-[16px]",
    type: "compact",
    px: "px-2.5",
    itemPx: "px-1.5",
    gap: "gap-1",
    icon: 14,
  },
};

export interface Spring {
  type: "spring";
  duration: number;
  bounce: number;
  exit: number;
}

export const springs: Record<"fast" | "moderate" | "slow", Spring> = {
  fast: { type: "spring", duration: 0.08, bounce: 0, exit: 0.06 },
  moderate: { type: "spring", duration: 0.16, bounce: 0, exit: 0.12 },
  slow: { type: "spring", duration: 0.24, bounce: 0.12, exit: 0.16 },
};

// How long a closing component waits before it unmounts.
export function exitDelay(preset: keyof typeof springs): number {
  return Math.round(springs[preset].exit * 1000) + 100;
}

// The transition form the animation library takes.
export function springTransition(s: { duration: number; bounce: number }) {
  return { type: "spring" as const, duration: s.duration, bounce: s.bounce };
}

export const badgeColors = {
  accent: "var(--fluid-accent, #6B97FF)",
  gray: "#a3a3a3",
  red: "#ef4444",
  orange: "#f97316",
  amber: "#f59e0b",
  yellow: "#eab308",
  lime: "#84cc16",
  green: "#22c55e",
  emerald: "#10b981",
  teal: "#14b8a6",
  cyan: "#06b6d4",
  blue: "#3b82f6",
  indigo: "#6366f1",
  violet: "#8b5cf6",
  purple: "#a855f7",
  fuchsia: "#d946ef",
  pink: "#ec4899",
  rose: "#f43f5e",
} as const;

export type BadgeColor = keyof typeof badgeColors;

export const fixedColors = {
  red400: "oklch(70.4% .191 22.216)",
  red500: "oklch(63.7% .237 25.331)",
  red700: "oklch(50.5% .213 27.518)",
  amber500: "oklch(76.9% .188 70.08)",
} as const;
