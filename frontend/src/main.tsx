import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/index.css";
import { initI18n } from "./i18n";
import { themeStore } from "./theme-store";
import { KitProvider } from "./kit/providers";
import { TooltipProvider } from "./kit/tooltip";
import { PageShell } from "./shell/PageShell";

// The theme applies before the first paint, and the language is fixed at start.
themeStore();
initI18n();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <KitProvider>
      <TooltipProvider>
        <PageShell />
      </TooltipProvider>
    </KitProvider>
  </StrictMode>,
);
