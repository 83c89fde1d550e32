// The page inside the window: the WebKit web view, the internal scheme that
// serves the embedded page, the command channel (a script message handler
// with reply) and the events the engine and the shell send to the page.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "event_sink.h"
#include "gtk/glib_ptr.h"
#include "gtk/pickers.h"
#include "gtk/shell_hooks.h"
#include "gtk/shell_window.h"
#include "page_assets.h"

namespace qv::desktop {

// What start-up decides once about the page: where it comes from, which
// origin may use the command channel, and how the web view draws.
struct PageContext {
  const PageTable* page = nullptr;
  std::string pageOrigin;  // "quorvantix-app://localhost/"
  std::string startUri;
  // Whether the web view may draw through GL (see chooseRendering).
  bool gpu = true;
};

// This build's page: the embedded one, or in a development build with
// QUORVANTIX_DEV_SERVER=1 the development server's.
PageContext pageContext();

class PageEvents;

// Owns the web view from its creation until its window goes, and answers
// the page's commands. Main loop only, except events(), whose sink may be
// used from any thread.
class PageBridge {
 public:
  // The host runs the commands that may block and gives the engine; the
  // hooks give the update commands; the window is shown on every page load.
  // A web process that ends again within `crashWindow` of the last reload
  // gets the stopped page instead of another reload.
  PageBridge(PageContext ctx, Host& host, ShellHooks& hooks, ShellWindow& window,
             std::chrono::milliseconds crashWindow = std::chrono::seconds(30));
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // The sink the engine's lines and the shell's events go to; each event is
  // posted to the main loop and delivered to the page there.
  std::shared_ptr<EventSink> events() const;

  // Registers the page's scheme and creates the web view with the command
  // channel and the start script, not yet loading anything.
  void createView();
  // The web view as the window's child; null before createView.
  GtkWidget* widget() const { return GTK_WIDGET(view_.get()); }
  // Starts loading the page.
  void load();
  // Forgets the web view, which went with its window.
  void dropView() { view_.reset(); }

  // Closes every picker still open as cancelled, so the commands waiting
  // for them end (the application is shutting down).
  void cancelPickers() { picker_.cancelOpen(); }

  // Delivers one event to the page, when the view shows the page.
  void deliver(const std::string& event, const nlohmann::json& payload);

  // Disconnects every handler and gives back the reference to the view.
  void detach();

 private:
  bool showsPage() const;
  std::string stoppedUri() const;
  // The view's background in the page's colours; `fromPage` when the page
  // said so, which the window then keeps with whether the page follows the
  // desktop.
  void setDark(bool dark, bool fromPage, bool followsSystem = true);
  gboolean decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void onLoadChanged(WebKitLoadEvent event);
  void onMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  void onWebProcessTerminated(WebKitWebProcessTerminationReason reason);
  CommandContext context(EngineLink* engine);

  PageContext ctx_;
  Host& host_;
  ShellHooks& hooks_;
  ShellWindow& window_;
  std::shared_ptr<PageEvents> events_;
  GObjectPtr<WebKitWebView> view_;
  SignalConnections signals_;
  GtkClipboard clipboard_;
  GtkPicker picker_;
  bool reportDone_ = false;
  std::chrono::milliseconds crashWindow_;
  // When the page was last reloaded after its web process ended.
  std::optional<std::chrono::steady_clock::time_point> lastRecovery_;
};

}  // namespace qv::desktop
