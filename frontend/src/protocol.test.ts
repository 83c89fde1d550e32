// The page's generated view of the protocol is the one its declarations make
// now: a run that skipped the generator (npx vitest, npx tsc) would otherwise
// test and type-check against an older action list, agent list or limit.
import { describe, expect, it } from "vitest";
import { generatedModules } from "../scripts/protocol.mjs";

const written = import.meta.glob<string>("./generated/*.ts", { query: "?raw", import: "default", eager: true });

describe("generated protocol modules", () => {
  for (const [name, text] of Object.entries(generatedModules())) {
    it(`src/generated/${name} is in step with protocol/ (npm test writes it)`, () => {
      expect(written[`./generated/${name}`]).toBe(text);
    });
  }
});
