import { describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import { Words } from "./words";

describe("Chinese words kept whole across line breaks", () => {
  it.each([
    ["当前线路最新可用模型清单，支持一键设为默认或复制模型 ID。", ["支持", "默认", "复制"]],
    ["外观、更新和恢复。", ["外观", "更新", "恢复"]],
    ["Quorvantix 0.2.0", []],
  ])("%s", (text, whole) => {
    const { container } = render(<p>{<Words text={text} />}</p>);
    // The text is the system's own, byte for byte.
    expect(container.textContent).toBe(text);
    const words = [...container.querySelectorAll("[data-word]")].map((e) => e.textContent);
    for (const w of whole) expect(words).toContain(w);
    // No unbreakable piece holds anything but one Chinese word.
    for (const w of words) expect(w).toMatch(/^\p{Script=Han}{2,}$/u);
  });
});
