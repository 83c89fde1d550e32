// The page, the shell and the engine each keep their own list of action
// names; a name missing from one of them is an action that can never run.
import { describe, expect, it } from "vitest";
import shellPolicy from "../../desktop/src/policy.cpp?raw";
import engineDesktop from "../../client/runtime/desktop.cpp?raw";
import { ACTIONS } from "./contracts";

function block(text: string, start: string): string {
  const from = text.indexOf(start);
  expect(from, `${start} not found`).toBeGreaterThanOrEqual(0);
  return text.slice(from, text.indexOf("};", from));
}

describe("action names", () => {
  it("the shell allows exactly the page's actions, in the same order", () => {
    const names = [...block(shellPolicy, "kActionNames").matchAll(/"([a-z-]+)"/g)].map(
      (m) => m[1],
    );
    expect(names).toEqual([...ACTIONS]);
  });

  it("the engine handles every action the shell does not answer itself", () => {
    const engine = new Set(
      [...block(engineDesktop, "handlers() {").matchAll(/\{"([a-z-]+)",/g)].map((m) => m[1]),
    );
    const missing = ACTIONS.filter((a) => !a.startsWith("copy-") && !engine.has(a));
    expect(missing).toEqual([]);
  });
});
