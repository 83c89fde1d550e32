import { shellIpc, type Ipc } from "../ipc";
import { Frame } from "../frame/Frame";
import { PageShellProvider } from "./context";

// The page's root component: the only part of the page that talks to the
// desktop shell (through its store).
export function PageShell({ ipc = shellIpc }: { ipc?: Ipc }) {
  return (
    <PageShellProvider ipc={ipc}>
      <Frame />
    </PageShellProvider>
  );
}
