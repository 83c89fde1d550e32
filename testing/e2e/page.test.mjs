// The page and the component kit in a real browser: headless Chromium driven
// by playwright-core, pages served on 127.0.0.1 under the shell's security
// policy, and a stand-in for the shell's commands injected before load.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, serve } from "./lib/server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const dist = join(repo, "frontend/dist");
const kit = process.env.QV_KIT_DIR ?? join(repo, "build/page-kit");
const shots = join(process.env.QV_BUILD_DIR ?? join(repo, "build/dev"), "page-screens");
const standIn = readFileSync(join(here, "lib/stand-in.js"), "utf8");

let browser, pageServer, kitServer, elsewhere;

before(async () => {
  mkdirSync(shots, { recursive: true });
  [pageServer, kitServer, elsewhere] = await Promise.all([serve(dist), serve(kit), serve(here)]);
  // playwright gives the browser a fresh, empty profile folder of its own.
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await Promise.all([pageServer?.close(), kitServer?.close(), elsewhere?.close()]);
});

async function open(url, { colorScheme = "light", viewport = { width: 940, height: 660 }, reducedMotion = "no-preference" } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, reducedMotion });
  context.setDefaultTimeout(20000);
  await context.addInitScript(standIn);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("response", (r) => r.status() >= 400 && !r.url().endsWith("/favicon.ico") && errors.push(`${r.status()} ${r.url()}`));
  await page.goto(url);
  return { page, context, errors };
}

const calls = (page) => page.evaluate(() => window.__standIn.calls);

// From now on, the page records what look(arg) returns at every change of its
// nodes or inline styles (nothing when it returns null); stopLooks ends the
// record and returns it. The looks are taken as the page writes them, not
// when this side asks, so a slow machine skips none.
const recordLooks = (page, look, arg = null) =>
  page.evaluate(`(() => {
    const look = ${look.toString()};
    const arg = ${JSON.stringify(arg)};
    window.__looks = [];
    window.__looksWatch = new MutationObserver(() => {
      const seen = look(arg);
      if (seen !== null) window.__looks.push(seen);
    });
    window.__looksWatch.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["style"] });
  })()`);
const stopLooks = (page) =>
  page.evaluate(() => {
    window.__looksWatch.disconnect();
    return window.__looks;
  });

describe("the built page", () => {
  // One page for the suite: opening a page is the slow part of a browser run.
  let page, context, errors;
  before(async () => {
    ({ page, context, errors } = await open(pageServer.url + "/"));
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.command === "desktop_state"));
  });
  after(() => context?.close());

  test("loads under the policy and reaches the shell only through the bridge", async () => {
    assert.equal(await page.title(), "Quorvantix");
    assert.equal(await page.getAttribute("html", "lang"), "zh-CN");
    // The page merges pushed states; a focus refresh goes through the bridge.
    await page.evaluate(() => window.__standIn.push({ accountLabel: "a" }));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.args?.action === "refresh"));
    const refresh = (await calls(page)).find((c) => c.args?.action === "refresh");
    assert.deepEqual(refresh.args, { action: "refresh", confirm: false });
    assert.deepEqual(errors, []);
  });

  test("the policy refuses other hosts and inline scripts, keeps data: images", async () => {
    const before = elsewhere.hits.length;
    const result = await page.evaluate(async (target) => {
      const fetched = await fetch(target).then(
        () => "reached",
        () => "refused",
      );
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.body.appendChild(s);
      const img = new Image();
      const loaded = new Promise((r) => {
        img.onload = () => r(img.naturalWidth);
        img.onerror = () => r(-1);
      });
      img.src = "data:image/svg+xml," + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="3" height="3"/>');
      return { fetched, inline: window.__inlineRan === true, image: await loaded };
    }, elsewhere.url + "/package.json");
    assert.deepEqual(result, { fetched: "refused", inline: false, image: 3 });
    assert.equal(elsewhere.hits.length, before);
  });

  test("follows the system theme live and leaves screenshots for a person", async () => {
    for (const scheme of ["dark", "light"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForFunction((dark) => document.documentElement.classList.contains("dark") === dark, scheme === "dark");
      await page.screenshot({ path: join(shots, `page-${scheme}.png`) });
    }
  });
});

describe("the kit in a real layout", () => {
  let page, context;
  before(async () => {
    ({ page, context } = await open(kitServer.url + "/", { viewport: { width: 1200, height: 800 } }));
    await page.waitForSelector('[data-testid="hover-list"]');
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(shots, `kit-${scheme}.png`), fullPage: true });
    }
    await page.emulateMedia({ colorScheme: "light" });
  });
  after(() => context?.close());

  const box = async (sel) => (await page.locator(sel).first().boundingBox());
  const log = () => page.evaluate(() => window.kitLog.splice(0));
  const panel = '[data-slot="dropdown-content"][data-state="open"]';

  test("a press outside an open menu closes it without reaching the page; the wheel still scrolls", async () => {
    await page.click('[data-testid="top-trigger"]');
    await page.waitForSelector(panel);
    assert.equal(await page.locator('[data-slot="popup-shield"]').count(), 1);
    const under = await box('[data-testid="under"]');
    await page.mouse.click(under.x + under.width / 2, under.y + under.height / 2);
    await page.waitForSelector(panel, { state: "detached" });
    assert.deepEqual(await log(), []);
    assert.equal(await page.locator('[data-slot="popup-shield"]').count(), 0);

    // Reopening right away works while the old panel may still be fading out.
    await page.click('[data-testid="top-trigger"]');
    await page.waitForSelector(panel);
    const scroller = await box('[data-testid="scroller"]');
    await page.mouse.move(scroller.x + 20, scroller.y + 20);
    await page.mouse.wheel(0, 120);
    await page.waitForFunction(() => document.querySelector('[data-testid="scroller"]').scrollTop > 0);
    assert.ok(await page.locator(panel).count(), "the menu stays open while the wheel scrolls");
    await page.keyboard.press("Escape");
    await page.waitForSelector(panel, { state: "detached" });
  });

  test("a closed menu gives focus back at once and leaves the page alone while its panel fades out", async () => {
    await page.click('[data-testid="top-trigger"]');
    await page.waitForSelector(panel);
    await page.keyboard.press("Escape");
    await page.waitForSelector(panel, { state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), "top-trigger");
    // Move on within the fade-out (160 ms at most) and wait past its end.
    const moved = await page.evaluate(async () => {
      window.scrollTo(0, document.body.scrollHeight);
      const y = window.scrollY;
      document.querySelector('[data-testid="bottom-trigger"]').focus();
      await new Promise((r) => setTimeout(r, 400));
      return { y, now: window.scrollY, focus: document.activeElement?.dataset.testid, mounted: document.querySelectorAll('[data-slot="dropdown-content"]').length };
    });
    assert.ok(moved.y > 0);
    assert.deepEqual(moved, { y: moved.y, now: moved.y, focus: "bottom-trigger", mounted: 0 });
    await page.evaluate(() => window.scrollTo(0, 0));
  });

  test("a menu near the bottom opens upwards within 480 px; keyboard focus goes in and back", async () => {
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    // Keep the pointer off the panel: the browser replays a resting pointer
    // over content that appears under it.
    await page.mouse.move(1, 1);
    const trigger = page.locator('[data-testid="bottom-trigger"]');
    await trigger.focus();
    await page.keyboard.press("Enter");
    await page.waitForSelector(panel);
    const content = page.locator(panel);
    // The side is known once the primitive has placed the panel.
    await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.side === "top", panel, { timeout: 10000 });
    const [p, t] = [await content.boundingBox(), await trigger.boundingBox()];
    assert.ok(p.y + p.height <= t.y + 1, "panel above its trigger");
    assert.ok(p.height <= 480 && p.y >= 0);
    assert.equal(await content.evaluate((el) => getComputedStyle(el).getPropertyValue("--popup-enter-y").trim()), "4px");
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-slot") === "menu-item");
    assert.match(await page.evaluate(() => document.activeElement.textContent), /bottom 项目 1/);
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(() => /项目 2/.test(document.activeElement?.textContent ?? ""));
    await page.keyboard.press("Enter");
    await page.waitForSelector(panel, { state: "detached" });
    assert.deepEqual(await log(), ["bottom:2"]);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), "bottom-trigger");
    await page.evaluate(() => window.scrollTo(0, 0));
  });

  test("banner actions move under the text below 384 px, primary first", async () => {
    const layout = (scope) =>
      page.locator(`[data-testid="${scope}"]`).evaluate((root) => {
        const r = (sel) => root.querySelector(sel).getBoundingClientRect();
        const buttons = [...root.querySelectorAll('[data-slot="banner-actions"] button')].map((b) => ({
          text: b.textContent,
          x: b.getBoundingClientRect().x,
        }));
        buttons.sort((a, b) => a.x - b.x);
        return { below: r('[data-slot="banner-actions"]').top >= r('[data-slot="banner-title"]').bottom, order: buttons.map((b) => b.text) };
      });
    assert.deepEqual(await layout("narrow"), { below: true, order: ["立即处理", "稍后"] });
    assert.deepEqual(await layout("wide"), { below: false, order: ["稍后", "立即处理"] });
  });

  test("a dismissed banner hands its focus to the next focusable element", async () => {
    const dismiss = page.locator('[data-testid="dismiss-area"] [data-slot="banner-dismiss"]');
    await dismiss.focus();
    await dismiss.click();
    await page.waitForFunction(() => !document.querySelector('[data-testid="dismiss-area"] [data-status="error"]'));
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), "after-banner");
  });

  test("a banner shown later grows its row and scales in; closed, it takes no space, gap included", async () => {
    const column = '[data-testid="appear-column"]';
    const belowTop = () => page.locator('[data-testid="below-appear"]').evaluate((el) => el.getBoundingClientRect().top);
    const columnTop = await page.locator(column).evaluate((el) => el.getBoundingClientRect().top);
    assert.ok(Math.abs((await belowTop()) - columnTop) < 1, "a closed banner leaves no gap");
    await recordLooks(page, () => {
      const b = document.querySelector('[data-testid="appear"]');
      if (!b) return null;
      const m = new DOMMatrix(getComputedStyle(b).transform);
      return { scale: m.a, opacity: Number(getComputedStyle(b).opacity) };
    });
    await page.click('[data-testid="toggle-banner"]');
    await page.waitForFunction(() => {
      const b = document.querySelector('[data-testid="appear"]');
      return b && new DOMMatrix(getComputedStyle(b).transform).a === 1 && getComputedStyle(b).opacity === "1";
    });
    const looks = await stopLooks(page);
    assert.ok(
      looks.some((l) => l.scale < 1 && l.opacity < 1),
      `starts small and faint (${JSON.stringify(looks.slice(0, 4))})`,
    );
    assert.ok((await belowTop()) - columnTop > 40, "the open banner pushes what follows down");
    await page.click('[data-testid="toggle-banner"]');
    await page.waitForSelector('[data-testid="appear"]', { state: "detached" });
    assert.ok(Math.abs((await belowTop()) - columnTop) < 1);
  });

  test("a table row under the highlight drops its rule line", async () => {
    await page.locator('[data-testid="row-1"]').scrollIntoViewIfNeeded();
    const row = await box('[data-testid="row-1"]');
    await page.mouse.move(row.x + 30, row.y + row.height / 2);
    await page.waitForFunction(() => document.querySelector('[data-testid="row-1"]').hasAttribute("data-under-highlight"));
    const colour = await page.locator('[data-testid="row-1"] td').first().evaluate((td) => getComputedStyle(td).borderBottomColor);
    assert.equal(colour, "rgba(0, 0, 0, 0)");
    assert.equal(await page.locator('[data-testid="row-1"]').getAttribute("class"), "group/row is-active");
    await page.mouse.move(1, 1);
    await page.waitForFunction(() => !document.querySelector('[data-testid="row-1"]').hasAttribute("data-under-highlight"));
    await page.evaluate(() => window.scrollTo(0, 0));
  });

  test("the hover highlight keeps its item across a gap, slides between items and fades in afresh", async () => {
    const list = '[data-testid="hover-list"]';
    const active = () => page.locator(list).getAttribute("data-fluid-hover-active-index");
    const item = (i) => box(`[data-testid="hover-item-${i}"]`);
    const i0 = await item(0);
    const i1 = await item(1);
    await page.mouse.move(i0.x + 20, i0.y + i0.height / 2);
    await page.waitForFunction((l) => document.querySelector(l).dataset.fluidHoverActiveIndex === "0", list);
    const first = await page.locator(`${list} [data-slot="fluid-hover-highlight"]`).elementHandle();
    // In the 4 px gap between the first two items.
    const gapY = (i0.y + i0.height + i1.y) / 2;
    await page.mouse.move(i0.x + 20, gapY);
    await page.waitForTimeout(50);
    assert.equal(await active(), "0");
    await page.mouse.click(i0.x + 20, gapY);
    assert.deepEqual(await log(), ["hover:0"]);
    await page.mouse.move(i1.x + 20, i1.y + i1.height / 2);
    await page.waitForFunction((l) => document.querySelector(l).dataset.fluidHoverActiveIndex === "1", list);
    const same = await page.evaluate(
      ([l, el]) => document.querySelector(`${l} [data-slot="fluid-hover-highlight"]`) === el,
      [list, first],
    );
    assert.ok(same, "the same highlight slides to the next item");
    // Leave, come back elsewhere: a new highlight that starts transparent.
    await page.mouse.move(5, 5);
    await page.waitForFunction((l) => !document.querySelector(l).dataset.fluidHoverActiveIndex, list);
    const i3 = await item(3);
    await first.evaluate((el) => (window.__oldHighlight = el));
    await recordLooks(
      page,
      (l) => {
        const boxes = [...document.querySelectorAll(`${l} [data-slot="fluid-hover-highlight"]`)];
        const now = boxes.find((b) => b !== window.__oldHighlight);
        return now ? Number(getComputedStyle(now).opacity) : null;
      },
      list,
    );
    await page.mouse.move(i3.x + 20, i3.y + i3.height / 2);
    await page.waitForFunction(
      (l) => [...document.querySelectorAll(`${l} [data-slot="fluid-hover-highlight"]`)].some((b) => b !== window.__oldHighlight),
      list,
    );
    const fades = await stopLooks(page);
    assert.ok(fades.length > 0 && fades[0] < 1, `the new highlight fades in (${JSON.stringify(fades.slice(0, 4))})`);
  });

  test("busy buttons, held tooltips, ellipsis and the growing text area", async () => {
    const busy = page.locator('[data-testid="busy"]');
    assert.equal(await busy.isDisabled(), true);
    assert.equal(await busy.getAttribute("aria-busy"), "true");
    assert.equal(await busy.locator('[data-slot="spinner"]').count(), 1);
    const label = await busy.evaluate((b) => {
      const text = [...b.querySelectorAll("span")].filter((s) => s.textContent === "正在保存设置").pop();
      return { opacity: getComputedStyle(text.parentElement).opacity, width: b.getBoundingClientRect().width };
    });
    assert.equal(label.opacity, "0");
    assert.ok(label.width > 60, "keeps the width of its label");
    // The label is unseen but still names the button for screen readers.
    assert.equal(await page.getByRole("button", { name: "正在保存设置" }).count(), 1);

    assert.equal(await page.locator('[data-slot="tooltip"]').filter({ hasText: "一直打开" }).count(), 1);
    await page.hover('[data-testid="tip-closed"]');
    await page.waitForTimeout(400);
    assert.equal(await page.locator('[data-slot="tooltip"]').filter({ hasText: "从不打开" }).count(), 0);

    const badge = await page.locator('[data-testid="long-badge"]').evaluate((b) => ({
      width: b.getBoundingClientRect().width,
      parent: b.parentElement.getBoundingClientRect().width,
      cut: b.lastElementChild.scrollWidth > b.lastElementChild.clientWidth,
    }));
    assert.ok(badge.width <= badge.parent + 0.5 && badge.cut);

    const grow = page.locator('[data-testid="grow"]');
    const h0 = (await grow.boundingBox()).height;
    await grow.fill("一\n二\n三\n四\n五\n六");
    const h1 = (await grow.boundingBox()).height;
    await grow.fill(Array.from({ length: 40 }, (_, i) => `第 ${i} 行`).join("\n"));
    const h2 = (await grow.boundingBox()).height;
    assert.equal(h0, 76);
    assert.ok(h1 > h0 && h1 < 216, `grows with content (${h1})`);
    assert.equal(h2, 216);
  });

  test("a dialog returns focus to its trigger", async () => {
    const trigger = page.locator('[data-testid="dialog-trigger"]');
    await trigger.focus();
    await page.keyboard.press("Enter");
    await page.waitForSelector('[data-slot="dialog-content"]');
    await page.keyboard.press("Escape");
    await page.waitForSelector('[data-slot="dialog-content"]', { state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), "dialog-trigger");
  });
});

describe("the kit under reduced motion", () => {
  let page, context;
  before(async () => {
    ({ page, context } = await open(kitServer.url + "/", { viewport: { width: 1200, height: 800 }, reducedMotion: "reduce" }));
    await page.waitForSelector('[data-testid="hover-list"]');
  });
  after(() => context?.close());

  // Samples `probe` once per animation frame, from just before `act` runs
  // until `frames` frames have passed.
  async function sample(probe, act, frames = 30) {
    const every = (probe, n) =>
      new Promise((resolve) => {
        const out = [];
        const tick = () => {
          out.push(probe());
          if (out.length < n) requestAnimationFrame(tick);
          else resolve(out);
        };
        requestAnimationFrame(tick);
      });
    const samples = page.evaluate(`(${every})(${probe}, ${frames})`);
    await act();
    return samples;
  }

  test("the hover highlight appears and moves without sliding or fading", async () => {
    const list = '[data-testid="hover-list"]';
    const item = (i) => page.locator(`[data-testid="hover-item-${i}"]`).boundingBox();
    const [i0, i1] = [await item(0), await item(1)];
    const probe = () => {
      const h = document.querySelector('[data-testid="hover-list"] [data-slot="fluid-hover-highlight"]');
      return h ? { top: Math.round(h.getBoundingClientRect().top), opacity: getComputedStyle(h).opacity } : null;
    };
    const entering = await sample(probe, () => page.mouse.move(i0.x + 20, i0.y + i0.height / 2));
    const shown = entering.filter(Boolean);
    assert.ok(shown.length > 0, "a highlight appears");
    assert.deepEqual([...new Set(shown.map((s) => `${s.top}/${s.opacity}`))], [`${Math.round(i0.y)}/1`]);
    const moving = await sample(probe, () => page.mouse.move(i1.x + 20, i1.y + i1.height / 2));
    const tops = [...new Set(moving.map((s) => s?.top))];
    assert.ok(tops.every((t) => t === Math.round(i0.y) || t === Math.round(i1.y)), `jumps, never in between (${tops})`);
    assert.equal(moving.at(-1).top, Math.round(i1.y));
    assert.ok(moving.every((s) => s?.opacity === "1"));
    await page.mouse.move(1, 1);
    await page.waitForFunction((l) => !document.querySelector(l).dataset.fluidHoverActiveIndex, list);
  });

  test("a banner's row opens and closes at once; the banner only fades, in and out", async () => {
    const probe = () => {
      const b = document.querySelector('[data-testid="appear"]');
      const below = document.querySelector('[data-testid="below-appear"]').getBoundingClientRect().top;
      const column = document.querySelector('[data-testid="appear-column"]').getBoundingClientRect().top;
      if (!b) return { shift: Math.round(below - column), banner: null };
      const cs = getComputedStyle(b);
      return { shift: Math.round(below - column), banner: { scale: new DOMMatrix(cs.transform).a, opacity: Number(cs.opacity) } };
    };
    const opening = await sample(probe, () => page.click('[data-testid="toggle-banner"]'));
    const shown = opening.filter((s) => s.banner);
    const openShift = opening.at(-1).shift;
    assert.ok(openShift > 40, "the open banner pushes what follows down");
    assert.ok(shown.every((s) => s.shift === openShift), "the row is open from the first frame");
    assert.ok(shown.every((s) => s.banner.scale === 1), "no scaling");
    assert.ok(shown[0].banner.opacity < 1 && shown.at(-1).banner.opacity === 1, "fades in");

    const closing = await sample(probe, () => page.click('[data-testid="toggle-banner"]'));
    const fading = closing.filter((s) => s.banner);
    assert.ok(fading.every((s) => s.shift === openShift && s.banner.scale === 1), "the row stays while the banner fades");
    assert.ok(fading.some((s) => s.banner.opacity < 1), "fades out");
    assert.deepEqual(closing.at(-1), { shift: 0, banner: null });
  });
});
