import {
  createContext,
  forwardRef,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type HTMLAttributes,
  type ReactNode,
} from "react";
import { LazyMotion, MotionConfig, domAnimation } from "motion/react";
import { densities, shapes, type Density, type DensityRow, type Shape, type ShapeName } from "./theme";
import { IconProvider, type IconMap } from "./icons";
import { cn } from "./cn";

interface ShapeValue {
  shape: ShapeName;
  row: Shape;
  setShape: (s: ShapeName) => void;
}

const ShapeContext = createContext<ShapeValue>({ shape: "rounded", row: shapes.rounded, setShape: () => {} });

export function ShapeProvider({ defaultShape = "rounded", children }: { defaultShape?: ShapeName; children: ReactNode }) {
  const [shape, set] = useState<ShapeName>(defaultShape);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  // Radii and colours glide while the shape changes: the root carries
  // `transitioning` until 200 ms after the last change.
  const setShape = useCallback((s: ShapeName) => {
    const root = document.documentElement;
    root.classList.add("transitioning");
    void root.offsetHeight;
    set(s);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => root.classList.remove("transitioning"), 200);
  }, []);
  useEffect(() => {
    document.documentElement.style.setProperty("--shape-input-radius", `${shapes[shape].bgRadius}px`);
  }, [shape]);
  const value = useMemo(() => ({ shape, row: shapes[shape], setShape }), [shape, setShape]);
  return <ShapeContext.Provider value={value}>{children}</ShapeContext.Provider>;
}

export function useShape(): ShapeValue {
  return useContext(ShapeContext);
}

interface DensityValue {
  size: Density;
  row: DensityRow;
  setSize: (s: Density) => void;
}

const DensityContext = createContext<DensityValue>({ size: "default", row: densities.default, setSize: () => {} });

export function DensityProvider({
  size,
  defaultSize = "default",
  children,
}: {
  size?: Density;
  defaultSize?: Density;
  children: ReactNode;
}) {
  const [own, setOwn] = useState<Density>(defaultSize);
  const current = size ?? own;
  const setSize = useCallback((s: Density) => {
    if (size === undefined) setOwn(s);
  }, [size]);
  const value = useMemo(() => ({ size: current, row: densities[current], setSize }), [current, setSize]);
  return <DensityContext.Provider value={value}>{children}</DensityContext.Provider>;
}

// Size names callers may use; `sm` means compact, `md` and `lg` the default.
export type SizeProp = Density | "sm" | "md" | "lg";

export function normalizeSize(size: SizeProp | undefined): Density | undefined {
  if (size === undefined) return undefined;
  return size === "compact" || size === "sm" ? "compact" : "default";
}

// The density that applies: the component's own size, else the nearest provider.
export function useDensity(size?: SizeProp): { size: Density; row: DensityRow } {
  const ctx = useContext(DensityContext);
  const own = normalizeSize(size);
  return own ? { size: own, row: densities[own] } : { size: ctx.size, row: ctx.row };
}

export function KitProvider({
  shape = "rounded",
  size = "default",
  icons,
  children,
}: {
  shape?: ShapeName;
  size?: Density;
  icons?: Partial<IconMap>;
  children: ReactNode;
}) {
  return (
    // The kit animates with the light `m` components and only the DOM
    // animation features (no layout or drag), which keeps the page's one
    // script smaller and its first paint sooner. `strict` refuses a full
    // `motion` component by mistake.
    <LazyMotion features={domAnimation} strict>
      <MotionConfig reducedMotion="user">
        <ShapeProvider defaultShape={shape}>
          <DensityProvider defaultSize={size}>
            <IconProvider icons={icons}>{children}</IconProvider>
          </DensityProvider>
        </ShapeProvider>
      </MotionConfig>
    </LazyMotion>
  );
}

const ElevationContext = createContext(1);

export function useElevation(): number {
  return useContext(ElevationContext);
}

export function ElevationProvider({ level, children }: { level: number; children: ReactNode }) {
  return <ElevationContext.Provider value={level}>{children}</ElevationContext.Provider>;
}

const clampLevel = (n: number) => Math.min(8, Math.max(1, Math.round(n)));

const surfaceClass = [
  "",
  "bg-surface-1",
  "bg-surface-2",
  "bg-surface-3",
  "bg-surface-4",
  "bg-surface-5",
  "bg-surface-6",
  "bg-surface-7",
  "bg-surface-8",
];
const shadowClass = [
  "",
  "shadow-surface-1",
  "shadow-surface-2",
  "shadow-surface-3",
  "shadow-surface-4",
  "shadow-surface-5",
  "shadow-surface-6",
  "shadow-surface-7",
  "shadow-surface-8",
];

// The classes and level of a surface `offset` levels above `parent`.
export function elevation(parent: number, offset: number, shadowLevel?: number) {
  const level = clampLevel(Math.min(parent + offset, 8));
  const shadow = clampLevel(shadowLevel ?? level);
  return { level, className: `${surfaceClass[level]} ${shadowClass[shadow]}` };
}

export interface ElevatedProps extends HTMLAttributes<HTMLDivElement> {
  offset?: number;
  shadowLevel?: number;
}

export const Elevated = forwardRef<HTMLDivElement, ElevatedProps>(function Elevated(
  { offset = 1, shadowLevel, className, children, ...rest },
  ref,
) {
  const parent = useElevation();
  const e = elevation(parent, offset, shadowLevel);
  return (
    <div ref={ref} data-elevation={e.level} className={cn(e.className, className)} {...rest}>
      <ElevationProvider level={e.level}>{children}</ElevationProvider>
    </div>
  );
});
