import { Check } from "lucide-react";
import { Badge, Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle, cn, typeClass, useFocusReturn } from "../kit";
import { InputCopy } from "../kit/input-copy";
import { usePageShell, usePageShellStore } from "../shell/context";
import { mainButtonLabel, mainButtonRequest, operationContent, operationOpen } from "./operation";

// One way to reach support: the value with its copy control, and a button
// that copies it too.
function ContactRow({ label, value, button, copy }: { label: string; value: string; button: string; copy: () => Promise<boolean> }) {
  return (
    <div className="flex items-end gap-2">
      <InputCopy className="flex-1" label={label} value={value} size="compact" copy={copy} />
      <Button variant="tertiary" size="compact" onClick={() => void copy()}>
        {button}
      </Button>
    </div>
  );
}

// Shows whatever screen the engine put into the view and turns its main
// button into a desktop action.
export function OperationDialog() {
  const snap = usePageShell();
  const store = usePageShellStore();
  const view = snap.state?.view;
  const open = operationOpen(view, snap.working, snap.dismissedView, snap.pageFailure);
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
            <DialogTitle data-selectable>{content.title}</DialogTitle>
            <DialogDescription data-selectable>{content.description}</DialogDescription>
          </DialogHeader>
          <div className="flex flex-col gap-3">
            {view.extra && <p data-selectable className={cn("text-foreground", typeClass("body"))}>{view.extra}</p>}
            {view.note && <p data-selectable className={cn("text-muted-foreground", typeClass("caption"))}>{view.note}</p>}
            {support && (
              <div className="flex flex-col gap-3" data-slot="contact">
                {s?.qq && <ContactRow label="客服 QQ" value={s.qq} button="复制 QQ 号" copy={() => store.copy("copy-qq", "QQ 号已复制")} />}
                {s?.email && <ContactRow label="客服邮箱" value={s.email} button="复制邮箱" copy={() => store.copy("copy-email", "邮箱已复制")} />}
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
