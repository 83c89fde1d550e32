#include "gtk/e2e_probe.h"

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/files.h"
#include "gtk/glib_ptr.h"

namespace qv::desktop {
namespace {

using nlohmann::json;

constexpr char kTestProbe[] = R"JS(
const call = async (command, args) =>
  JSON.parse(await window.webkit.messageHandlers.quorvantix.postMessage(JSON.stringify({ command, args })));
let state = null;
for (let i = 0; i < 100; i++) {
  state = await call('desktop_state', {});
  if (state.ok && (state.value.engineReady || state.value.engineError)) break;
  await new Promise((r) => setTimeout(r, 100));
}
// The page renders once it has the shell's state and its font, or after a
// short wait: the report waits for that first frame.
const root = () => document.getElementById('root');
for (let i = 0; i < 50 && root() && root().childElementCount === 0; i++)
  await new Promise((r) => setTimeout(r, 100));
let fetchRefused = false;
try { await fetch(foreign, { cache: 'no-store' }); } catch (e) { fetchRefused = true; }
const inline = document.createElement('script');
inline.textContent = 'window.__qvInlineRan = true;';
document.head.appendChild(inline);
const copy = await call('desktop_action', { action: 'copy-qq', confirm: false });
const unknown = await call('desktop_action', { action: 'connect-ticket', confirm: false });
return JSON.stringify({
  href: location.href,
  title: document.title,
  state,
  fetchRefused,
  inlineRan: window.__qvInlineRan === true,
  copy,
  unknown,
  rootChildren: document.getElementById('root') ? document.getElementById('root').childElementCount : -1,
});
)JS";

// The page's text (as innerText gives it) each time a change of the document
// changed it, collected by a mutation observer that the first call installs;
// each call answers with what was collected since the call before, as soon as
// there is any. The observer runs right after each change of the document,
// before any of the page's timers can run, so a text the page shows only for
// a moment (the notice toast) is never missed, however slowly the suite reads.
constexpr char kShownRecord[] = R"JS(
const rec = window.__qvShown || (window.__qvShown = (() => {
  const r = { queue: [], wake: null, last: null };
  const take = () => {
    const text = document.body ? document.body.innerText : '';
    if (text === r.last) return;
    r.last = text;
    r.queue.push(text);
    if (r.wake) { r.wake(); r.wake = null; }
  };
  new MutationObserver(take).observe(document, {
    subtree: true, childList: true, characterData: true,
    attributes: true, attributeFilter: ['class', 'style', 'hidden', 'open', 'aria-hidden'],
  });
  take();
  return r;
})());
if (rec.queue.length === 0) await new Promise((resolve) => { rec.wake = resolve; });
return JSON.stringify(rec.queue.splice(0));
)JS";

struct Record {
  GObjectPtr<WebKitWebView> view;  // kept while a call is out
  std::string path;
  unsigned round = 0;
};
// Each load of the page starts a round of its own; an answer of an earlier
// round (of the document before a reload) is dropped.
unsigned currentRound = 0;

void askShown(std::unique_ptr<Record> record);

void onShown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Record> record(static_cast<Record*>(data));
  GErrorPtr error;
  GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, error.out()));
  if (record->round != currentRound) return;
  // The record is a test's file, perhaps in a shared temporary folder: it
  // is appended to only as a file of this user's own, never through a link.
  if (!value) {
    // A page that went away (the window closing) ends the record.
    (void)appendPrivateFile(record->path,
                            json{{"error", error.message("record failed")}}.dump() + "\n");
    return;
  }
  GUniquePtr<char> text(jsc_value_to_string(value.get()));
  const json texts = json::parse(text ? text.get() : "", nullptr, false);
  std::string lines;
  if (texts.is_array())
    for (const auto& t : texts)
      lines += json{{"text", t}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  if (!lines.empty()) (void)appendPrivateFile(record->path, lines);
  askShown(std::move(record));
}

void askShown(std::unique_ptr<Record> record) {
  WebKitWebView* view = record->view.get();
  webkit_web_view_call_async_javascript_function(view, kShownRecord, -1, nullptr, nullptr, nullptr,
                                                 nullptr, onShown, record.release());
}

struct Pending {
  GObjectPtr<GtkWindow> window;  // kept until the answer is in
  std::string path;
};

void onProbeDone(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GErrorPtr error;
  GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, error.out()));
  json report;
  if (value) {
    GUniquePtr<char> text(jsc_value_to_string(value.get()));
    report["page"] = json::parse(text ? text.get() : "", nullptr, false);
  } else {
    report["error"] = error.message("probe failed");
  }
  if (GtkWindow* window = pending->window.get()) {
    report["window"] = {{"width", gtk_widget_get_width(GTK_WIDGET(window))},
                        {"height", gtk_widget_get_height(GTK_WIDGET(window))},
                        {"title", gtk_window_get_title(window)}};
  }
  // Written whole through base's writer: a fresh file beside the report's
  // name, never through a link, mode 0600.
  (void)writePrivateFile(pending->path,
                         report.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

}  // namespace

bool runEndToEndProbe(WebKitWebView* view, GtkWindow* window) {
  const char* path = std::getenv("QUORVANTIX_E2E_REPORT");
  if (!path || !*path || !view) return false;
  const char* foreign = std::getenv("QUORVANTIX_E2E_FOREIGN");
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "foreign", "s", foreign ? foreign : "http://127.0.0.1:47380/");
  webkit_web_view_call_async_javascript_function(
      view, kTestProbe, -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr, onProbeDone,
      new Pending{GObjectPtr<GtkWindow>::ref(window), path});
  return true;
}

void recordShownText(WebKitWebView* view) {
  const char* path = std::getenv("QUORVANTIX_E2E_SHOWN");
  if (!path || !*path || !view) return;
  askShown(
      std::make_unique<Record>(Record{GObjectPtr<WebKitWebView>::ref(view), path, ++currentRound}));
}

}  // namespace qv::desktop
