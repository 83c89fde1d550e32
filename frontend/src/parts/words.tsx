import type { ReactNode } from "react";

// A Chinese line may break between any two characters, which splits words
// ("支" / "持") and can leave the first character of a word alone at a
// line's end. Each Chinese word of two or more characters is kept on one
// line; lines still break between words, and the text itself is unchanged.
const segmenter = typeof Intl !== "undefined" && "Segmenter" in Intl ? new Intl.Segmenter("zh", { granularity: "word" }) : null;
const HAN = /\p{Script=Han}/u;

export function Words({ text }: { text: string }): ReactNode {
  if (!segmenter) return text;
  const parts: ReactNode[] = [];
  let run = "";
  let i = 0;
  for (const { segment } of segmenter.segment(text)) {
    if (segment.length > 1 && HAN.test(segment)) {
      if (run) parts.push(run);
      run = "";
      parts.push(
        <span key={i++} data-word className="whitespace-nowrap">
          {segment}
        </span>,
      );
    } else run += segment;
  }
  if (run) parts.push(run);
  return parts;
}
