import {
  forwardRef,
  useCallback,
  useId,
  useImperativeHandle,
  useLayoutEffect,
  useRef,
  type HTMLAttributes,
  type InputHTMLAttributes,
  type LabelHTMLAttributes,
  type ReactNode,
  type TextareaHTMLAttributes,
} from "react";
import { cn } from "./cn";
import { useDensity, useShape, type SizeProp } from "./providers";
import { useIcon } from "./icons";
import { typeClass } from "./theme";

export interface FieldProps extends HTMLAttributes<HTMLDivElement> {
  orientation?: "vertical" | "horizontal" | "responsive";
  invalid?: boolean;
}

const CONTROL = '[data-slot="input"], [data-slot="textarea"], [data-slot="checkbox"], [role="combobox"]';
const FALLBACK_CONTROL = 'input:not([type="hidden"]):not([aria-hidden="true"]), textarea, select';

// Points the field's control at the field's own descriptions and errors.
export function linkDescriptions(field: HTMLElement): void {
  const own = (el: Element) => el.closest('[data-slot="field"]') === field;
  const control =
    [...field.querySelectorAll<HTMLElement>(CONTROL)].find(own) ??
    [...field.querySelectorAll<HTMLElement>(FALLBACK_CONTROL)].find(own);
  if (!control) return;
  const ids = [...field.querySelectorAll<HTMLElement>('[data-slot="field-description"], [data-slot="field-error"]')]
    .filter(own)
    .map((el) => el.id)
    .filter(Boolean);
  const added = (control.dataset.fieldDescribedby ?? "").split(" ").filter(Boolean);
  const mine = (control.getAttribute("aria-describedby") ?? "").split(" ").filter((id) => id && !added.includes(id));
  const next = [...mine, ...ids.filter((id) => !mine.includes(id))];
  if (next.length) control.setAttribute("aria-describedby", next.join(" "));
  else control.removeAttribute("aria-describedby");
  if (ids.length) control.dataset.fieldDescribedby = ids.join(" ");
  else delete control.dataset.fieldDescribedby;
}

export const Field = forwardRef<HTMLDivElement, FieldProps>(function Field(
  { orientation = "vertical", invalid, className, ...rest },
  ref,
) {
  const d = useDensity();
  const el = useRef<HTMLDivElement>(null);
  useImperativeHandle(ref, () => el.current!);
  useLayoutEffect(() => {
    if (el.current) linkDescriptions(el.current);
  });
  return (
    <div
      ref={el}
      data-slot="field"
      data-orientation={orientation}
      data-invalid={invalid ? "" : undefined}
      role={rest["aria-label"] ? "group" : undefined}
      className={cn(
        "group/field flex w-full",
        orientation === "vertical" && "flex-col gap-1",
        orientation === "horizontal" && cn("flex-row items-center", d.row.gap),
        orientation === "responsive" &&
          cn("flex-col gap-1 @min-[448px]/field-group:flex-row @min-[448px]/field-group:items-center", d.size === "compact" ? "@min-[448px]/field-group:gap-1" : "@min-[448px]/field-group:gap-2"),
        className,
      )}
      {...rest}
    />
  );
});

// The width container that responsive fields measure.
export function FieldGroup({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div data-slot="field-group" className={cn("@container/field-group flex w-full flex-col gap-4", className)} {...rest} />;
}

export function FieldLabel({ className, ...rest }: LabelHTMLAttributes<HTMLLabelElement>) {
  const d = useDensity();
  return (
    <label
      data-slot="field-label"
      className={cn(
        "w-fit text-muted-foreground group-data-[orientation=horizontal]/field:text-foreground group-data-[invalid]/field:text-destructive",
        d.row.text,
        className,
      )}
      {...rest}
    />
  );
}

export function FieldDescription({ className, id, ...rest }: HTMLAttributes<HTMLParagraphElement>) {
  const d = useDensity();
  const auto = useId();
  return (
    <p
      id={id ?? auto}
      data-slot="field-description"
      className={cn("text-balance text-muted-foreground", typeClass("caption", d.size), className)}
      {...rest}
    />
  );
}

export interface FieldErrorProps extends HTMLAttributes<HTMLDivElement> {
  errors?: Array<{ message?: string } | undefined>;
}

export function FieldError({ errors, children, className, id, ...rest }: FieldErrorProps) {
  const d = useDensity();
  const auto = useId();
  const Alert = useIcon("circle-alert");
  let content: ReactNode = children;
  if (!content && errors?.length) {
    const messages = [...new Set(errors.map((e) => e?.message).filter((m): m is string => !!m))];
    content =
      messages.length > 1 ? (
        <ul className="ml-4 flex list-disc flex-col gap-1">
          {messages.map((m) => (
            <li key={m}>{m}</li>
          ))}
        </ul>
      ) : (
        messages[0]
      );
  }
  if (!content) return null;
  return (
    <div
      id={id ?? auto}
      role="alert"
      data-slot="field-error"
      className={cn("flex items-start text-destructive", d.row.gap, typeClass("caption", d.size), className)}
      {...rest}
    >
      <Alert size={d.size === "compact" ? 12 : 14} strokeWidth={1.75} className="mt-px shrink-0" />
      <div className="min-w-0">{content}</div>
    </div>
  );
}

const fieldBox =
  "w-full min-w-0 border border-border bg-transparent text-foreground placeholder:text-muted-foreground " +
  "transition-[background-color,border-color] duration-[80ms] hover:bg-hover focus:border-[color-mix(in_srgb,var(--foreground)_40%,transparent)] focus:bg-transparent " +
  "aria-invalid:border-[color-mix(in_srgb,var(--destructive)_50%,transparent)] disabled:pointer-events-none disabled:opacity-50";

export interface InputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "size"> {
  size?: SizeProp;
}

export const Input = forwardRef<HTMLInputElement, InputProps>(function Input({ size, type = "text", className, ...rest }, ref) {
  const d = useDensity(size);
  const shape = useShape().row;
  return (
    <input
      ref={ref}
      type={type}
      data-slot="input"
      className={cn(fieldBox, d.row.control, d.row.px, d.row.field, shape.input, className)}
      {...rest}
    />
  );
});

export interface TextareaProps extends TextareaHTMLAttributes<HTMLTextAreaElement> {
  size?: SizeProp;
}

export const Textarea = forwardRef<HTMLTextAreaElement, TextareaProps>(function Textarea(
  { size, className, onInput, value, ...rest },
  ref,
) {
  const d = useDensity(size);
  const { shape, row } = useShape();
  const el = useRef<HTMLTextAreaElement>(null);
  useImperativeHandle(ref, () => el.current!);
  const compact = d.size === "compact";
  const min = compact ? 64 : 76;
  const max = compact ? 190 : 216;
  // Grow with the content between the minimum and the maximum, then scroll.
  const fit = useCallback(() => {
    const t = el.current;
    if (!t) return;
    t.style.height = "auto";
    const border = t.offsetHeight - t.clientHeight;
    const want = t.scrollHeight + Math.max(border, 0);
    const h = Math.min(max, Math.max(min, want));
    t.style.height = `${h}px`;
    t.style.overflowY = want > max ? "auto" : "hidden";
  }, [min, max]);
  useLayoutEffect(fit, [fit, value]);
  return (
    <textarea
      ref={el}
      data-slot="textarea"
      value={value}
      onInput={(e) => {
        fit();
        onInput?.(e);
      }}
      style={{ minHeight: min, maxHeight: max }}
      className={cn(
        fieldBox,
        "resize-none",
        compact ? "py-1" : "py-[7px]",
        d.row.px,
        d.row.field,
        shape === "pill" ? row.mergedBg : row.input,
        className,
      )}
      {...rest}
    />
  );
});
