import { useEffect, useRef } from "react";
import { Check } from "lucide-react";
import { Badge, Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle, cn, typeClass } from "../kit";
import { InputCopy } from "../kit/input-copy";
import { usePageShell, usePageShellStore } from "../shell/context";
import { mainButtonLabel, mainButtonRequest, operationContent, operationOpen } from "./operation";

// Gives the keyboard focus back, on the next frame, to the element that held
// it when a dialog opened, if that element is still on the page.
export function useFocusReturn(open: boolean) {
  const saved = useRef<HTMLElement | null>(null);
  useEffect(() => {
    if (open) {
      saved.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      return;
    }
    const el = saved.current;
    saved.current = null;
    if (!el) return;
    const frame = requestAnimationFrame(() => {
      if (el.isConnected) el.focus({ preventScroll: true });
    });
    return () => cancelAnimationFrame(frame);
  }, [open]);
}

// Shows whatever screen the engine put into the view and turns its main
// button into a desktop action.
export function OperationDialog() {
  const snap = usePageShell();
  const store = usePageShellStore();
  const view = snap.state?.view;
  const open = operationOpen(view, snap.working, snap.dismissedView);
  useFocusReturn(open);
  const content = view ? operationContent(view) : undefined;
  const support = view?.screen === "support";
  const s = snap.state;

  return (
    <Dialog open={open} onOpenChange={(o) => !o && store.dismissDialog()}>
      {view && content && (
        <DialogContent size={content.size} data-testid="operation-dialog" data-screen={view.screen}>
          <DialogHeader>
            {content.doneBadge && (
              <div>
                <Badge size="compact" color="green">
                  <span className="inline-flex items-center gap-1">
                    <Check size={12} aria-hidden />
                    已完成
                  </span>
                </Badge>
              </div>
            )}
            <DialogTitle>{content.title}</DialogTitle>
            <DialogDescription>{content.description}</DialogDescription>
          </DialogHeader>
          <div className="flex flex-col gap-3">
            {view.extra && <p className={cn("text-foreground", typeClass("body"))}>{view.extra}</p>}
            {view.note && <p className={cn("text-muted-foreground", typeClass("caption"))}>{view.note}</p>}
            {support && (
              <div className="flex flex-col gap-3" data-slot="contact">
                {s?.qq && (
                  <div className="flex items-end gap-2">
                    <InputCopy className="flex-1" label="客服 QQ" value={s.qq} size="compact" onCopy={() => void store.copy("copy-qq", "QQ 号已复制")} />
                    <Button variant="tertiary" size="compact" onClick={() => void store.copy("copy-qq", "QQ 号已复制")}>
                      复制 QQ 号
                    </Button>
                  </div>
                )}
                {s?.email && (
                  <div className="flex items-end gap-2">
                    <InputCopy className="flex-1" label="客服邮箱" value={s.email} size="compact" onCopy={() => void store.copy("copy-email", "邮箱已复制")} />
                    <Button variant="tertiary" size="compact" onClick={() => void store.copy("copy-email", "邮箱已复制")}>
                      复制邮箱
                    </Button>
                  </div>
                )}
                {s?.report && (
                  <div className="flex flex-col items-start gap-1.5">
                    <pre
                      data-slot="report"
                      tabIndex={0}
                      className={cn("max-h-40 w-full overflow-auto whitespace-pre-wrap rounded-lg bg-surface-2 p-2 font-mono ring-1 ring-border", typeClass("caption"))}
                    >
                      {s.report}
                    </pre>
                    <Button variant="ghost" size="compact" onClick={() => void store.copy("copy-report", "问题报告已复制")}>
                      复制问题报告
                    </Button>
                  </div>
                )}
                {snap.copied && (
                  <p role="status" className={cn("text-muted-foreground", typeClass("caption"))}>
                    {snap.copied}
                  </p>
                )}
              </div>
            )}
            {view.screen === "success" && (
              <p className={cn("text-muted-foreground", typeClass("caption"))}>如果助手之前已经打开，请先保存任务并关闭，再重新打开。</p>
            )}
          </div>
          <DialogFooter>
            {support ? (
              <Button variant="primary" onClick={() => store.dismissDialog()}>
                返回首页
              </Button>
            ) : (
              <>
                <Button variant="tertiary" onClick={() => store.dismissDialog()}>
                  {view.screen === "confirm" ? "先不" : "关闭"}
                </Button>
                <Button
                  data-part="operation-main"
                  variant={view.screen === "confirm" && view.action === "restore-confirm" ? "destructive" : "primary"}
                  disabled={snap.busy}
                  onClick={() => {
                    const r = mainButtonRequest(view);
                    void store.act(r.action, r.agent, r.confirm);
                  }}
                >
                  {mainButtonLabel(view)}
                </Button>
              </>
            )}
          </DialogFooter>
        </DialogContent>
      )}
    </Dialog>
  );
}
