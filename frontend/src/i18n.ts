import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import { readStored, STORAGE_KEYS } from "./storage";

// Only the navigation labels and the theme labels come from this table;
// every other text of the page is fixed Chinese.
export const resources = {
  zh: {
    translation: {
      app: { name: "Quorvantix" },
      theme: { label: "主题", system: "跟随系统", light: "浅色", dark: "深色" },
      language: { label: "语言", zh: "中文", en: "English" },
      nav: {
        home: "首页",
        usage: "用量与日志",
        models: "可用模型",
        skills: "Skills",
        mcp: "MCP",
        prompts: "提示词",
        settings: "设置",
      },
    },
  },
  en: {
    translation: {
      app: { name: "Quorvantix" },
      theme: { label: "Theme", system: "System", light: "Light", dark: "Dark" },
      language: { label: "Language", zh: "中文", en: "English" },
      nav: {
        home: "Home",
        usage: "Usage & Logs",
        models: "Models",
        skills: "Skills",
        mcp: "MCP",
        prompts: "Prompts",
        settings: "Settings",
      },
    },
  },
} as const;

export function startLanguage(): "zh" | "en" {
  const stored = readStored(STORAGE_KEYS.language);
  return stored === "zh" || stored === "en" ? stored : "zh";
}

// The language is chosen once, at page start; nothing changes it later.
export function initI18n() {
  if (!i18next.isInitialized) {
    void i18next.use(initReactI18next).init({
      resources,
      lng: startLanguage(),
      fallbackLng: "zh",
      interpolation: { escapeValue: false },
      initAsync: false,
    });
  }
  return i18next;
}
