import { describe, expect, it } from "vitest";
import { fadeEnds, watchScrollFade } from "./scroll-fade";

describe("fadeEnds", () => {
  it.each([
    // offset, range, size -> top, bottom
    [0, 100, 48, 0, 48],
    [5, 100, 48, 24, 48],
    [50, 100, 48, 48, 48],
    [95, 100, 48, 48, 24],
    [100, 100, 48, 48, 0],
    [130, 100, 16, 16, 0],
    [-10, 100, 16, 0, 16],
  ])("at %d of %d with %d px: top %d, bottom %d", (offset, range, size, top, bottom) => {
    expect(fadeEnds(offset, range, size)).toEqual({ top, bottom });
  });

  it("has no fade for a container that does not scroll", () => {
    expect(fadeEnds(0, 0, 48)).toBeNull();
    expect(fadeEnds(0, -3, 48)).toBeNull();
    expect(fadeEnds(0, Number.NaN, 48)).toBeNull();
  });
});

// A container whose scroll size is set by the test, as layout would.
function container(scrollHeight: number, clientHeight: number) {
  const el = document.createElement("div");
  const box = { scrollHeight, clientHeight, scrollTop: 0 };
  for (const key of ["scrollHeight", "clientHeight", "scrollTop"] as const)
    Object.defineProperty(el, key, { get: () => box[key], set: (v: number) => (box[key] = v), configurable: true });
  document.body.append(el);
  return { el, box };
}

const ends = (el: HTMLElement) => [el.style.getPropertyValue("--scroll-fade-top"), el.style.getPropertyValue("--scroll-fade-bottom")];

describe("watchScrollFade", () => {
  it("sets the ends at once, follows the scroll and the content, and stops when told", async () => {
    const { el, box } = container(300, 100);
    const stop = watchScrollFade(el);
    expect(ends(el)).toEqual(["0px", "48px"]);

    box.scrollTop = 200;
    el.dispatchEvent(new Event("scroll"));
    expect(ends(el)).toEqual(["48px", "0px"]);

    // Content taken away until nothing scrolls: no fade is left.
    box.scrollHeight = 100;
    box.scrollTop = 0;
    el.append(document.createElement("p"));
    await Promise.resolve();
    expect(ends(el)).toEqual(["", ""]);

    stop();
    box.scrollHeight = 300;
    el.dispatchEvent(new Event("scroll"));
    expect(ends(el)).toEqual(["", ""]);
    el.remove();
  });
});
