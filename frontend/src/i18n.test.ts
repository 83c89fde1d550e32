import { afterEach, describe, expect, it } from "vitest";
import i18next from "i18next";
import { initI18n, resources, startLanguage } from "./i18n";

afterEach(() => localStorage.clear());

describe("language tables", () => {
  it.each([
    [null, "zh"],
    ["en", "en"],
    ["zh", "zh"],
    ["EN", "zh"],
    ["fr", "zh"],
  ])("stored %s starts in %s", (stored, lang) => {
    if (stored !== null) localStorage.setItem("quorvantix:language", stored);
    expect(startLanguage()).toBe(lang);
  });

  it("shows Chinese navigation by default and carries the English names", () => {
    initI18n();
    expect(i18next.t("nav.usage")).toBe("用量与日志");
    expect(i18next.t("theme.system")).toBe("跟随系统");
    expect(i18next.t("nav.usage", { lng: "en" })).toBe("Usage & Logs");
    expect(Object.keys(resources.en.translation.nav)).toEqual(Object.keys(resources.zh.translation.nav));
  });
});
