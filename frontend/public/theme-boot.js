// Read before anything of the page is drawn: a dark page starts dark, with no
// light frame first. The mode is the one the theme store keeps
// (src/theme-store.ts, under the same storage key), which takes over once
// the page's script runs.
(function () {
  var mode = null;
  try {
    mode = window.localStorage.getItem("quorvantix:theme");
  } catch (e) {
    // A storage that cannot be read means the system's preference.
  }
  var dark =
    mode === "dark" ||
    (mode !== "light" && typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches);
  // The colours follow the root's color-scheme (styles/index.css), set on
  // the root's own style as the theme store sets it; the class is the mark
  // the shell reads.
  if (dark) {
    document.documentElement.style.colorScheme = "dark";
    document.documentElement.classList.add("dark");
  }
  // The page's font stack on Linux names only the faces that system has
  // (styles/index.css).
  if (/Linux/.test(navigator.platform || "")) document.documentElement.classList.add("linux");
})();
