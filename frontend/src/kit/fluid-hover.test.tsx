import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render } from "@testing-library/react";
import { distanceToRect, useFluidHover } from "./fluid-hover";
import { rowsUnderHighlight } from "./table";

// Items 32 px high with 4 px gaps: item i spans [36i, 36i + 32).
const ITEM = 32;
const STEP = 36;

function rectAt(top: number, height: number): DOMRect {
  return { top, left: 0, width: 200, height, right: 200, bottom: top + height, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
}

const clicks: number[] = [];

function List({ gapClick = true }: { gapClick?: boolean }) {
  const hover = useFluidHover({ gapClick });
  return (
    <div ref={hover.containerRef} {...hover.handlers} data-testid="list">
      {[0, 1, 2].map((i) => (
        <button
          key={i}
          ref={(el) => {
            if (el) el.getBoundingClientRect = () => rectAt(i * STEP, ITEM);
            hover.registerItem(i, el);
          }}
          onClick={() => clicks.push(i)}
        >
          item {i}
        </button>
      ))}
    </div>
  );
}

beforeEach(() => {
  vi.useFakeTimers();
  clicks.length = 0;
});
afterEach(() => vi.useRealTimers());

async function moveTo(list: HTMLElement, y: number) {
  // jsdom has no hit testing: aim at the item whose box holds the point, else the list.
  const index = Math.floor(y / STEP);
  const inItem = y >= 0 && y - index * STEP < ITEM && index < 3;
  fireEvent.mouseMove(inItem ? list.children[index] : list, { clientX: 10, clientY: y });
  await act(async () => {
    vi.advanceTimersByTime(20);
  });
}

describe("sliding hover: the gap rule", () => {
  it.each([
    ["on an item activates it", [16], "0"],
    ["a gap keeps the item just left", [16, 33], "0"],
    ["a gap near the lower item keeps the upper", [16, 35], "0"],
    ["moving onto the next item slides there", [16, 33, 40], "1"],
    ["a gap with nothing active activates nothing", [33], null],
    ["more than 4 px away from every item clears it", [16, 150], null],
  ])("%s", async (_label, path, expected) => {
    const { getByTestId } = render(<List />);
    const list = getByTestId("list");
    fireEvent.mouseEnter(list);
    for (const y of path) await moveTo(list, y);
    expect(list.getAttribute("data-fluid-hover-active-index")).toBe(expected);
  });

  it.each([
    ["clicks the highlighted item from the gap", true, [1], 34],
    ["does nothing with gap clicks off", false, [], 34],
  ])("a click in the gap %s", async (_label, gapClick, expected, y) => {
    const { getByTestId } = render(<List gapClick={gapClick} />);
    const list = getByTestId("list");
    fireEvent.mouseEnter(list);
    await moveTo(list, 40);
    await moveTo(list, y);
    fireEvent.click(list, { clientX: 10, clientY: y });
    expect(clicks).toEqual(expected);
  });

  it("leaving clears the active item", async () => {
    const { getByTestId } = render(<List />);
    const list = getByTestId("list");
    fireEvent.mouseEnter(list);
    await moveTo(list, 16);
    fireEvent.mouseLeave(list);
    expect(list.hasAttribute("data-fluid-hover-active-index")).toBe(false);
  });
});

describe("geometry", () => {
  it.each([
    [{ x: 10, y: 10 }, "xy", 0],
    [{ x: 10, y: 35 }, "y", 3],
    [{ x: 203, y: 36 }, "xy", 5],
    [{ x: 250, y: 10 }, "x", 50],
  ] as const)("distance from %o (%s) is %d", (p, axis, d) => {
    expect(distanceToRect(p, rectAt(0, ITEM), axis)).toBeCloseTo(d);
  });

  it.each([
    ["a rule inside the box", { y: 0, height: 32, opacity: 1 }, [0]],
    ["a rule 1.5 px past the box still counts", { y: 0, height: 30.5, opacity: 1 }, [0]],
    ["a rule 2 px past the box does not", { y: 0, height: 30, opacity: 1 }, []],
    ["a faint highlight hides nothing", { y: 0, height: 32, opacity: 0.4 }, []],
    ["a box spanning two rows covers both", { y: 20, height: 50, opacity: 0.6 }, [0, 1]],
  ])("table rules under the highlight: %s", (_label, box, expected) => {
    const bottoms = new Map([
      [0, 32],
      [1, 68],
      [2, 104],
    ]);
    expect([...rowsUnderHighlight(bottoms, box)]).toEqual(expected);
  });
});
