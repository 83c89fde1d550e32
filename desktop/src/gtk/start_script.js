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
// at this start and the next: it is told whether the page is dark, and
// whether it follows the desktop (the user chose no theme of their own, the
// page's stored mode is "system" or none), once the page has set its theme
// and whenever that changes. A page that follows the desktop draws as the
// desktop prefers at the next start, whatever it drew now.
(() => {
  const handler = window.webkit?.messageHandlers?.quorvantixTheme;
  if (!handler) return;
  const chosen = () => {
    try {
      const mode = window.localStorage.getItem('quorvantix:theme');
      return mode === 'light' || mode === 'dark';
    } catch {
      return false;
    }
  };
  let said;
  const report = () => {
    const dark = document.documentElement.classList.contains('dark');
    const text = (chosen() ? '' : 'system:') + (dark ? 'dark' : 'light');
    if (text === said) return;
    said = text;
    handler.postMessage(text);
  };
  document.addEventListener('DOMContentLoaded', () => {
    report();
    new MutationObserver(report).observe(document.documentElement, {
      attributes: true,
      attributeFilter: ['class'],
    });
  });
})();
