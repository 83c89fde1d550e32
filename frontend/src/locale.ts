// The page speaks Chinese whatever the system's locale is: every date, time,
// number and text order it shows is formatted for this locale, never for the
// runtime's default (under LANG=C.UTF-8 that default is American English).
export const LOCALE = "zh-CN";

const DATE_TIME = new Intl.DateTimeFormat(LOCALE, {
  year: "numeric",
  month: "2-digit",
  day: "2-digit",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hour12: false,
});

// A moment as local date and time, e.g. "2026/12/17 10:06:05".
export function formatDateTime(at: Date | number): string {
  return DATE_TIME.format(at);
}
