import type { DesktopState } from "./contracts";
import { shellIpc } from "./ipc";

// The state the shell holds, asked for by the first module the page runs:
// main.tsx imports this file before React and the rest, so the shell's
// answer is on its way while the libraries are still being set up rather
// than only after them. No answer, or a failed one, is no state.
export const firstState: Promise<DesktopState | undefined> = shellIpc.invoke<DesktopState>("desktop_state").then(
  (s) => s,
  () => undefined,
);
