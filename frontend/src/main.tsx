// First of all: it sends the page's first message to the shell.
import { firstState } from "./first-state";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/index.css";
import type { DesktopState } from "./contracts";
import { initI18n } from "./i18n";
import { themeStore } from "./theme-store";
import { KitProvider } from "./kit/providers";
import { TooltipProvider } from "./kit/tooltip";
import { PageShell } from "./frame/PageShell";
import { prepareClassMerge } from "./kit/cn";

// The theme applies before the first paint, and the language is fixed at start.
themeStore();
initI18n();

// The first frame shows the home page as it is, not a placeholder that
// changes a moment later: the state the shell holds (the shell answers from
// what it already has, so this costs one message, sent before the libraries
// were set up) and the Latin face of the page's font (text drawn in a
// stand-in face would move when it arrives) are both waited for before
// anything renders (the page head has asked for that face already, so it is
// usually in by now). A shell or font that does not answer at once holds the
// first frame back only briefly.
const FIRST_FRAME_WAIT_MS = 250;

function beforeFirstFrame(): Promise<DesktopState | undefined> {
  let first: DesktopState | undefined;
  const state = firstState.then((s) => void (first = s));
  const font = document.fonts?.load('13px "Inter Variable"').catch(() => undefined);
  const wait = new Promise<void>((done) => setTimeout(done, FIRST_FRAME_WAIT_MS));
  return Promise.race([Promise.all([state, font]), wait]).then(() => first);
}

// While the shell's answer and the font are on their way the page's thread
// has nothing to do, so the work every first render would begin with is done
// now: the root with its event listeners, and the class merger's tables
// (built on its first call, about a tenth of the first render here).
const ready = beforeFirstFrame();
const root = createRoot(document.getElementById("root")!);
prepareClassMerge();

void ready.then((first) =>
  root.render(
    <StrictMode>
      <KitProvider>
        <TooltipProvider>
          <PageShell first={first} />
        </TooltipProvider>
      </KitProvider>
    </StrictMode>,
  ),
);
