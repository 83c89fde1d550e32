import type { DesktopState } from "../contracts";
import { shellIpc, type Ipc } from "../ipc";
import { Frame } from "../frame/Frame";
import { PageShellProvider } from "./context";

// The page's root component: the only part of the page that talks to the
// desktop shell (through its store).
// `first` is a state the shell already gave, shown from the first frame.
export function PageShell({ ipc = shellIpc, first }: { ipc?: Ipc; first?: DesktopState }) {
  return (
    <PageShellProvider ipc={ipc} first={first}>
      <Frame />
    </PageShellProvider>
  );
}
