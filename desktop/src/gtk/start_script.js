// Injected into the page before its own scripts: files dropped on the window
// never reach the page and never navigate it.
(() => {
  const refuse = (e) => {
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  for (const type of ['dragenter', 'dragover', 'drop']) window.addEventListener(type, refuse, true);
})();

// The window paints itself in the page's colours before the page has drawn,
// at this start and the next: it is told whether the page is dark once the
// page has set its theme and whenever that changes.
(() => {
  const handler = window.webkit?.messageHandlers?.quorvantixTheme;
  if (!handler) return;
  let said;
  const report = () => {
    const dark = document.documentElement.classList.contains('dark');
    if (dark === said) return;
    said = dark;
    handler.postMessage(dark ? 'dark' : 'light');
  };
  document.addEventListener('DOMContentLoaded', () => {
    report();
    new MutationObserver(report).observe(document.documentElement, {
      attributes: true,
      attributeFilter: ['class'],
    });
  });
})();
