import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import type { DesktopState } from "../contracts";
import type { Ipc } from "../ipc";
import { PageShellStore, type ShellSnapshot } from "./store";

const StoreContext = createContext<PageShellStore | null>(null);

// Creates the page's store for `ipc`, starts it while mounted and offers it to
// every screen below.
export function PageShellProvider({
  ipc,
  store: given,
  first,
  children,
}: {
  ipc?: Ipc;
  store?: PageShellStore;
  first?: DesktopState;
  children: ReactNode;
}) {
  const [store] = useState(() => given ?? new PageShellStore(ipc!, { first }));
  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);
  return <StoreContext.Provider value={store}>{children}</StoreContext.Provider>;
}

// The store itself, for its operations (act, goToPage, copy, ...).
export function usePageShellStore(): PageShellStore {
  const store = useContext(StoreContext);
  if (!store) throw new Error("usePageShellStore must be used within <PageShellProvider>");
  return store;
}

// The current snapshot: held state, page, agent, flags and texts.
export function usePageShell(): ShellSnapshot {
  const store = usePageShellStore();
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}
