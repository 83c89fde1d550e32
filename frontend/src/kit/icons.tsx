import { createContext, useContext, useMemo, type ReactNode } from "react";
import * as L from "lucide-react";
import type { LucideIcon } from "lucide-react";

export type IconComponent = LucideIcon | React.ComponentType<{ size?: number; strokeWidth?: number; className?: string }>;

// Kit icon names mapped to the icon set.
export const iconRegistry = {
  "chevron-right": L.ChevronRight,
  "chevron-down": L.ChevronDown,
  pipette: L.Pipette,
  x: L.X,
  copy: L.Copy,
  menu: L.Menu,
  dot: L.Dot,
  monitor: L.Monitor,
  sun: L.Sun,
  moon: L.Moon,
  "rectangle-horizontal": L.RectangleHorizontal,
  circle: L.Circle,
  square: L.Square,
  "square-library": L.SquareLibrary,
  clock: L.Clock,
  star: L.Star,
  settings: L.Settings,
  plus: L.Plus,
  "arrow-left": L.ArrowLeft,
  "arrow-right": L.ArrowRight,
  "arrow-up": L.ArrowUp,
  "arrow-down": L.ArrowDown,
  search: L.Search,
  loader: L.Loader,
  users: L.Users,
  lock: L.Lock,
  mail: L.Mail,
  bell: L.Bell,
  shield: L.Shield,
  palette: L.Palette,
  lightbulb: L.Lightbulb,
  rocket: L.Rocket,
  heart: L.Heart,
  paintbrush: L.Paintbrush,
  brain: L.Brain,
  globe: L.Globe,
  user: L.User,
  image: L.Image,
  link: L.Link,
  check: L.Check,
  "rotate-ccw": L.RotateCcw,
  play: L.Play,
  pause: L.Pause,
  home: L.House,
  "message-circle": L.MessageCircle,
  inbox: L.Inbox,
  pencil: L.Pencil,
  scaling: L.Scaling,
  "skip-forward": L.SkipForward,
  "corner-down-right": L.CornerDownRight,
  "corner-down-left": L.CornerDownLeft,
  "panel-left": L.PanelLeft,
  "panel-right": L.PanelRight,
  "chevrons-up-down": L.ChevronsUpDown,
  "more-horizontal": L.Ellipsis,
  "more-vertical": L.EllipsisVertical,
  calendar: L.Calendar,
  folder: L.Folder,
  "sliders-horizontal": L.SlidersHorizontal,
  info: L.Info,
  "circle-alert": L.CircleAlert,
  file: L.File,
  minus: L.Minus,
  maximize: L.Maximize2,
  minimize: L.Minimize2,
  "grip-vertical": L.GripVertical,
  tag: L.Tag,
  filter: L.ListFilter,
} satisfies Record<string, IconComponent>;

export type IconName = keyof typeof iconRegistry;
export type IconMap = Record<IconName, IconComponent>;

const IconContext = createContext<IconMap>(iconRegistry);

export function IconProvider({ icons, children }: { icons?: Partial<IconMap>; children: ReactNode }) {
  const value = useMemo(() => ({ ...iconRegistry, ...(icons ?? {}) }) as IconMap, [icons]);
  return <IconContext.Provider value={value}>{children}</IconContext.Provider>;
}

export function useIcon(name: IconName): IconComponent {
  return useContext(IconContext)[name];
}
