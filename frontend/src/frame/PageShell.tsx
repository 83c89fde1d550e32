import type { DesktopState } from "../contracts";
import { shellIpc, type Ipc } from "../ipc";
import { PageShellProvider } from "../shell/context";
import { Frame } from "./Frame";

// The page's root component: the frame under the store that is the only part
// of the page that talks to the desktop shell.
// `first` is a state the shell already gave, shown from the first frame.
export function PageShell({ ipc = shellIpc, first }: { ipc?: Ipc; first?: DesktopState }) {
  return (
    <PageShellProvider ipc={ipc} first={first}>
      <Frame />
    </PageShellProvider>
  );
}
