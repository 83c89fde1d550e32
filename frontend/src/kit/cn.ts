import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

// Joins class names; when two utilities set the same property the later wins,
// so a caller's classes override the kit's.
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

// Builds the merger's tables, which its first call would otherwise build;
// for a caller that has idle time before the first render.
export function prepareClassMerge(): void {
  twMerge("p-0 p-px");
}
