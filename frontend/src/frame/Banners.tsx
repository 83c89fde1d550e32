import { useEffect, useRef } from "react";
import { Banner, BannerAction, BannerActions, BannerDescription, BannerTitle, Spinner } from "../kit";
import { usePageShell, usePageShellStore } from "../shell/context";
import { visibleBanners } from "../home/derive";

const SpinIcon = ({ size }: { size?: number }) => <Spinner size={size} />;

// The error banner stands at the top of the page; a failure reported while
// the user works further down (a refused form, a refused zip) scrolls it into
// view, so the answer is where the eye is.
function ErrorBanner({ text }: { text: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [text]);
  return (
    <div ref={ref} className="scroll-mt-4">
      <Banner data-banner="error" status="error" contrast="high" size="compact">
        <BannerTitle>{text}</BannerTitle>
      </Banner>
    </div>
  );
}

// The stack of banners under the header, always in the same order.
export function Banners() {
  const snap = usePageShell();
  const store = usePageShellStore();
  const s = snap.state;
  // The busy banner lies over the top of the column (BusyBanner).
  const shown = visibleBanners(snap).filter((id) => id !== "busy");
  if (shown.length === 0) return null;
  return (
    <div data-slot="banners" className="flex flex-col gap-2">
      {shown.map((id) => {
        switch (id) {
          case "test-build":
            return (
              <Banner key={id} data-banner={id} status="warning" contrast="low" size="compact">
                <BannerTitle>测试版，请勿用于正式账户。</BannerTitle>
              </Banner>
            );
          case "client-update":
            return (
              <Banner
                key={id}
                data-banner={id}
                status="info"
                contrast="low"
                size="compact"
                dismissible
                dismissLabel="暂不提醒此版本"
                onDismiss={store.dismissUpdateBanner}
              >
                <BannerTitle>{"Quorvantix 有新版本 " + snap.versionLabel + " 可用"}</BannerTitle>
                <BannerDescription>{snap.knownUpdate?.notes || "包含最新功能与稳定性优化，更新后会自动保留你当前的连接配置。"}</BannerDescription>
                <BannerActions>
                  <BannerAction variant="primary" disabled={snap.checkingUpdate || snap.updating || snap.installing} onClick={store.openUpdate}>
                    立即更新
                  </BannerAction>
                </BannerActions>
              </Banner>
            );
          case "low-balance":
            return (
              <Banner key={id} data-banner={id} status="warning" contrast="low" size="compact">
                <BannerTitle>{"当前账户余额偏低（" + (s?.balance?.text ?? "") + "），建议提前充值避免对话中断"}</BannerTitle>
                <BannerActions>
                  <BannerAction variant="primary" disabled={snap.busy || snap.unavailable} onClick={() => void store.act("recharge")}>
                    去网页充值
                  </BannerAction>
                </BannerActions>
              </Banner>
            );
          case "error":
            return <ErrorBanner key={id} text={s?.engineError || snap.error} />;
          case "first-load":
            return (
              <Banner key={id} data-banner={id} status="default" contrast="low" size="compact" icon={SpinIcon}>
                <BannerTitle>正在检测本机助手……</BannerTitle>
              </Banner>
            );
        }
      })}
    </div>
  );
}

// The busy banner, laid over the top of the main column rather than into the
// stack: the page does not move down while the engine works, and what it
// covers (the title, the header's buttons, refused while busy) is not needed
// meanwhile.
export function BusyBanner() {
  const snap = usePageShell();
  const store = usePageShellStore();
  const s = snap.state;
  if (!visibleBanners(snap).includes("busy")) return null;
  return (
    <div data-slot="busy-overlay" className="sticky top-3 z-[var(--z-sticky)] -mb-4 h-0 short:-mb-3">
      <div className="absolute inset-x-0 top-0">
        <Banner data-banner="busy" status="info" contrast="low" size="compact" icon={SpinIcon} className="bg-surface-3 shadow-surface-4">
          <BannerTitle>{s?.view?.line || "正在处理，请稍等……"}</BannerTitle>
          {s?.view?.cancellable === true && (
            <BannerActions>
              <BannerAction variant="secondary" disabled={snap.cancelling} onClick={() => void store.cancelInstall()}>
                {snap.cancelling ? "正在取消…" : "取消安装"}
              </BannerAction>
            </BannerActions>
          )}
        </Banner>
      </div>
    </div>
  );
}

// The notice toast, at the top of the main column over the page's title:
// in the bottom-right corner it covered the cards' footers, where the next
// step after a notice (测试对话 after connecting) is.
export function NoticeToast() {
  const snap = usePageShell();
  const store = usePageShellStore();
  if (!snap.toast) return null;
  return (
    // The anchor takes no height; the toast is the box that shows.
    <div data-slot="notice-anchor" className="sticky top-3 z-[var(--z-popover)] -mb-4 h-0 short:-mb-3">
      <div data-slot="notice-toast" className="absolute top-0 left-0 w-[min(26rem,100%)]">
        <Banner key={snap.noticeKey} status="success" contrast="low" size="compact" dismissible dismissLabel="关闭提示" onDismiss={store.closeToast} className="bg-surface-3 shadow-surface-4">
          <BannerTitle>{snap.toast}</BannerTitle>
        </Banner>
      </div>
    </div>
  );
}
