import { describe, expect, it } from "vitest";
import type { DesktopCatalogModel } from "../contracts";
import { contextLabel, currentDefault, groupModels, tierLabel, vendorKey } from "./derive";

const model = (id: string, vendor?: string): DesktopCatalogModel => ({ id, display_name: id, vendor });

describe("vendor groups", () => {
  it.each([
    {
      name: "a known vendor in any case comes first; the others follow by locale",
      models: [model("m1", "Mistral"), model("g1", "openai"), model("x1", ""), model("g2", " OPENAI ")],
      groups: [
        ["OpenAI · GPT", ["g1", "g2"]],
        ["Mistral", ["m1"]],
        ["其他模型", ["x1"]],
      ],
    },
    {
      name: "known vendors stand in their fixed order whatever the catalog's order",
      models: [model("k", "moonshot"), model("z", "Zhipu"), model("d", "deepseek"), model("gm", "google"), model("a", "anthropic")],
      groups: [
        ["Anthropic · Claude", ["a"]],
        ["Google · Gemini", ["gm"]],
        ["DeepSeek · 深度求索", ["d"]],
        ["Zhipu · 智谱 GLM", ["z"]],
        ["Moonshot · Kimi", ["k"]],
      ],
    },
    {
      name: "an absent or blank vendor and an unknown one keep apart; the unknown one is trimmed",
      models: [model("b1", "  "), model("q1", " Qwen "), model("n1")],
      groups: [
        ["Qwen", ["q1"]],
        ["其他模型", ["b1", "n1"]],
      ],
    },
    { name: "an empty catalog has no groups", models: [], groups: [] },
  ])("$name", ({ models, groups }) => {
    expect(groupModels(models).map((g) => [g.label, g.models.map((m) => m.id)])).toEqual(groups);
  });

  it("keeps an unknown vendor's own letters as its key", () => {
    expect([vendorKey({ vendor: "openAI" }), vendorKey({ vendor: "Mistral AI" }), vendorKey({})]).toEqual(["OpenAI", "Mistral AI", "其他模型"]);
  });
});

describe("context label", () => {
  it.each([
    [128_000, "128K 上下文"],
    [200_000, "200K 上下文"],
    [999_999, "1000K 上下文"],
    [400, "0K 上下文"],
    [1_000_000, "1M 上下文"],
    [2_000_000, "2M 上下文"],
    [1_048_576, "1.0M 上下文"],
    [1_500_000, "1.5M 上下文"],
    [0, ""],
    [-1, ""],
    [undefined, ""],
  ])("%s gives %j", (n, label) => expect(contextLabel(n)).toBe(label));
});

describe("current default", () => {
  it.each([
    [{ active_model: "a", default_model: "d" }, "a"],
    [{ active_model: "", default_model: "d" }, "d"],
    [{ default_model: "" }, ""],
    [undefined, ""],
  ])("%j gives %j", (catalog, want) => {
    expect(currentDefault(catalog as never)).toBe(want);
  });
});

describe("tier label", () => {
  // The home card's tier switch shows the service's label of the line; the
  // toolbar uses the same words for a line the page has no label of its own for.
  const options = [
    { name: "default", label: "默认线路" },
    { name: "economy", label: "省钱" },
  ];
  it.each([
    ["default", options, "默认线路"],
    ["economy", options, "省钱线路"],
    ["fast", options, "fast"],
    ["default", undefined, "default"],
  ])("%s", (tier, tiers, label) => {
    expect(tierLabel(tier, tiers)).toBe(label);
  });
});
