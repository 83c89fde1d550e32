import { Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle, cn, typeClass, useFocusReturn } from "../kit";
import { usePageShell, usePageShellStore } from "../shell/context";

// Offers the client update the last check found, or says the client is
// current; installing runs through the shell, which restarts the application.
export function ClientUpdateDialog() {
  const snap = usePageShell();
  const store = usePageShellStore();
  const content = snap.updateDialog;
  const open = !!content;
  useFocusReturn(open);
  const offered = content?.available === true;
  return (
    <Dialog open={open} onOpenChange={(o) => !o && store.closeUpdateDialog()}>
      {content && (
        <DialogContent size="sm" data-testid="update-dialog">
          <DialogHeader>
            <DialogTitle>{offered ? "更新至 " + (content.version ?? "") : "Quorvantix已是最新版本"}</DialogTitle>
            <DialogDescription>{offered ? "更新完成后会重新打开Quorvantix，保留你的连接设置。" : "当前没有可安装的客户端更新。"}</DialogDescription>
          </DialogHeader>
          {(content.notes || snap.updating) && (
            <div className="flex flex-col gap-2">
              {content.notes && <p className={cn("whitespace-pre-wrap text-foreground", typeClass("body"))}>{content.notes}</p>}
              {snap.updating && (
                <p role="status" className={cn("text-muted-foreground", typeClass("caption"))}>
                  {snap.progressText}
                </p>
              )}
            </div>
          )}
          <DialogFooter>
            <Button variant="tertiary" onClick={() => store.closeUpdateDialog()}>
              {snap.updating ? "取消更新并关闭" : "关闭"}
            </Button>
            {offered && (
              <Button variant="primary" loading={snap.updating} onClick={() => void store.installUpdate()}>
                下载并更新
              </Button>
            )}
          </DialogFooter>
        </DialogContent>
      )}
    </Dialog>
  );
}
