import { useEffect, useId, useRef, useState, type HTMLAttributes } from "react";
import { AnimatePresence, m } from "motion/react";
import { Check, X } from "lucide-react";
import { cn } from "./cn";
import { useDensity, useShape, type SizeProp } from "./providers";
import { useIcon } from "./icons";
import { Tooltip } from "./tooltip";
import { springs, springTransition } from "./theme";

type Outcome = "idle" | "copied" | "failed";
type Hold = "none" | "open" | "closed";

export const COPY_RESET_MS = 2_000;

// Writes text to the clipboard: the asynchronous clipboard first, then the
// document's copy command on a hidden text area. Resolves to whether either
// worked.
export async function copyText(value: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(value);
      return true;
    }
  } catch {
    // Fall through to the older path.
  }
  const area = document.createElement("textarea");
  area.value = value;
  area.readOnly = true;
  area.setAttribute("aria-hidden", "true");
  Object.assign(area.style, { position: "fixed", top: "0", left: "0", opacity: "0", fontSize: "16px", pointerEvents: "none" });
  document.body.appendChild(area);
  try {
    area.select();
    return document.execCommand("copy");
  } catch {
    return false;
  } finally {
    area.remove();
  }
}

export interface InputCopyProps extends Omit<HTMLAttributes<HTMLDivElement>, "onCopy"> {
  value: string;
  label?: string;
  onCopy?: () => void;
  // How the value reaches the clipboard; the page's own clipboard by default.
  copy?: (value: string) => Promise<boolean>;
  size?: SizeProp;
}

// A read-only value with a copy control: one press copies it and the control
// answers with a check mark (or a cross when copying failed) for two seconds.
export function InputCopy({ value, label, onCopy, copy = copyText, size, className, ...rest }: InputCopyProps) {
  const d = useDensity(size);
  const shape = useShape().row;
  const CopyIcon = useIcon("copy");
  const [outcome, setOutcome] = useState<Outcome>("idle");
  const [clicks, setClicks] = useState(0);
  const [hold, setHold] = useState<Hold>("none");
  const [hoverOpen, setHoverOpen] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const compact = d.size === "compact";
  const inset = compact ? "py-1" : "py-2";

  const press = async () => {
    const wasOpen = hoverOpen;
    const ok = await copy(value);
    setOutcome(ok ? "copied" : "failed");
    setClicks((n) => n + 1);
    setHold(wasOpen ? "open" : "closed");
    if (ok) onCopy?.();
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      setOutcome("idle");
      setHold((h) => (h === "open" ? "closed" : h));
    }, COPY_RESET_MS);
  };

  const name = outcome === "copied" ? "Copied" : outcome === "failed" ? "Copy failed" : label ? "Copy" : "Copy to clipboard";
  const tip = outcome === "copied" ? "Copied" : outcome === "failed" ? "Copy failed" : "Copy to clipboard";
  const forceOpen = hold === "open" ? true : hold === "closed" ? false : undefined;
  const nameId = "copy-" + useId().replace(/[^a-zA-Z0-9_-]/g, "");
  const labelId = `${nameId}-label`;

  return (
    <div
      data-slot="input-copy"
      className={cn("flex min-w-0 flex-col gap-0.5", className)}
      onPointerEnter={() => setHold((h) => (h === "closed" ? "none" : h))}
      onPointerLeave={() => setHold((h) => (h === "open" ? "closed" : h))}
      {...rest}
    >
      {label && (
        <span id={labelId} className={cn("text-muted-foreground", d.row.text)}>
          {label}
        </span>
      )}
      <Tooltip content={tip} delayDuration={500} sideOffset={2} forceOpen={forceOpen} onOpenChange={setHoverOpen}>
        <button
          type="button"
          data-slot="input-copy-button"
          data-outcome={outcome}
          aria-label={label ? undefined : name}
          aria-labelledby={label ? `${nameId} ${labelId}` : undefined}
          onClick={() => void press()}
          className={cn(
            "group/copy flex w-full min-w-0 items-center border border-border text-left",
            shape.input,
          )}
        >
          {label && (
            <span id={nameId} className="sr-only">
              {name}
            </span>
          )}
          <span
            className={cn(
              "min-w-0 flex-1 truncate pl-2.5 font-mono text-foreground transition-colors group-hover/copy:bg-[color-mix(in_srgb,var(--fluid-accent)_20%,transparent)]",
              d.row.text,
              inset,
            )}
          >
            {value}
          </span>
          <span className={cn("relative inline-flex shrink-0 items-center justify-center px-1.5", inset)} aria-hidden>
            <AnimatePresence mode="popLayout" initial={false}>
              {outcome === "idle" ? (
                <m.span key="copy" initial={{ scale: 0.8, opacity: 0 }} animate={{ scale: 1, opacity: 1 }} transition={springTransition(springs.fast)}>
                  <CopyIcon size={14} strokeWidth={1.5} className="group-hover/copy:[stroke-width:2]" />
                </m.span>
              ) : (
                <m.span
                  key={`${outcome}-${clicks}`}
                  initial={{ scale: 0.6, opacity: 0 }}
                  animate={{ scale: 1, opacity: 1 }}
                  transition={{ ...springTransition(springs.fast), opacity: { duration: 0.08, ease: "easeOut" } }}
                >
                  {outcome === "copied" ? <Check size={14} strokeWidth={2} /> : <X size={14} strokeWidth={2} className="text-destructive" />}
                </m.span>
              )}
            </AnimatePresence>
          </span>
        </button>
      </Tooltip>
    </div>
  );
}
