import { describe, expect, it } from "vitest";
import { fireEvent, render } from "@testing-library/react";
import { useDesktopKeys } from "./desktop-keys";

function Page() {
  useDesktopKeys();
  return (
    <div>
      <nav>
        <button>首页</button>
        <button disabled>不可用</button>
      </nav>
      <main>
        <p data-testid="label">保存</p>
        <pre data-testid="report">诊断信息</pre>
        <input aria-label="名称" />
        <button tabIndex={-1}>不在顺序里</button>
        <button>保存</button>
      </main>
      <div role="dialog">
        <button>对话框里</button>
      </div>
    </div>
  );
}

const key = (init: KeyboardEventInit) => fireEvent.keyDown(document.activeElement ?? document.body, init);
const named = (name: string) => [...document.querySelectorAll("button, input")].find((e) => (e.textContent || e.getAttribute("aria-label")) === name) as HTMLElement;

describe("desktop keys", () => {
  it("Tab past the last control comes back to the first and Shift+Tab goes back; focus in between is the browser's", () => {
    render(<Page />);
    const [first, last, input] = [named("首页"), named("保存"), named("名称")];
    last.focus();
    expect(key({ key: "Tab" })).toBe(false);
    expect(document.activeElement).toBe(first);
    expect(key({ key: "Tab", shiftKey: true })).toBe(false);
    expect(document.activeElement).toBe(last);
    input.focus();
    expect(key({ key: "Tab" })).toBe(true);
    // Focus that fell to the body comes back with either key.
    (document.activeElement as HTMLElement).blur();
    key({ key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(last);
    // A dialog keeps its own trap.
    named("对话框里").focus();
    expect(key({ key: "Tab" })).toBe(true);
  });

  it("select-all works in a field, picks the read-only value the selection is in, and otherwise selects nothing", () => {
    const { getByTestId } = render(<Page />);
    named("名称").focus();
    expect(key({ key: "a", ctrlKey: true })).toBe(true);
    named("保存").focus();
    window.getSelection()!.collapse(getByTestId("label").firstChild, 1);
    expect(key({ key: "a", ctrlKey: true })).toBe(false);
    expect(window.getSelection()!.toString()).toBe("");
    window.getSelection()!.collapse(getByTestId("report").firstChild, 1);
    expect(key({ key: "A", ctrlKey: true })).toBe(false);
    expect(window.getSelection()!.toString()).toBe("诊断信息");
  });
});
