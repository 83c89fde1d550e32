// Injected into the page before its own scripts: files dropped on the window
// never reach the page and never navigate it.
(() => {
  const refuse = (e) => {
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  for (const type of ['dragenter', 'dragover', 'drop']) window.addEventListener(type, refuse, true);
})();
