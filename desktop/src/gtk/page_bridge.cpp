#include "gtk/page_bridge.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "context_menu.h"
#include "desktop/app_config.h"
#include "gtk/e2e_probe.h"
#include "gtk/main_loop.h"

namespace qv::desktop {

using nlohmann::json;
namespace cfg = config;

namespace {

// The one script message handler the page talks to, and the DOM event its
// IPC module listens for.
constexpr char kHandlerName[] = "quorvantix";
// Where the start script says whether the page is dark (start_script.js).
constexpr char kThemeHandlerName[] = "quorvantixTheme";
// The address of the page shown when the page's web process keeps ending;
// it is never served, only shown in place.
constexpr char kStoppedPath[] = "page-stopped";

// The page shown in place of ours when its web process ended again right
// after a reload: no script, one way on. The colours are the page's.
std::string stoppedPage(const std::string& startUri, bool dark) {
  const char* bg = dark ? "#171717" : "#fafafa";
  const char* fg = dark ? "#f5f5f5" : "#171717";
  const char* muted = dark ? "#a3a3a3" : "#525252";
  return std::string(
             "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
             "<title>Quorvantix</title></head><body style=\"margin:0;min-height:100vh;"
             "display:flex;align-items:center;justify-content:center;background:") +
         bg + ";color:" + fg +
         ";font-family:'Noto Sans CJK SC',sans-serif\"><main style=\"max-width:28rem;"
         "padding:24px\"><h1 style=\"font-size:20px\">页面停止了运行</h1>"
         "<p style=\"color:" +
         muted +
         ";line-height:1.6\">Quorvantix的页面接连意外退出，已停止自动重新载入。"
         "你的连接和设置都还在，重新载入页面即可继续；如果问题一再出现，请重新启动Quorvantix。</p>"
         "<p><a href=\"" +
         startUri +
         "\" style=\"display:inline-block;padding:8px 16px;border-radius:8px;"
         "background:" +
         fg + ";color:" + bg + ";text-decoration:none\">重新载入页面</a></p></main></body></html>";
}

const char* terminationReason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "崩溃";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "内存超出上限";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "被程序结束";
  }
  return "原因不明";
}
constexpr char kDeliverEvent[] =
    "window.dispatchEvent(new CustomEvent('quorvantix:event', "
    "{ detail: { name: name, payload: payload } }));";

// Answers one request of the internal scheme from the embedded page.
void serve(const PageTable& table, WebKitURISchemeRequest* request) {
  PageResponse page;
  if (GUniquePtr<GUri, g_uri_unref> uri{
          g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)}) {
    const char* host = g_uri_get_host(uri.get());
    if (host && std::string(host) == cfg::kPageHost)
      page = servePage(table, g_uri_get_path(uri.get()));
  }
  // The stream owns the decompressed file until the web view has read it.
  const gsize length = page.body.size();
  auto* body = new std::string(std::move(page.body));
  GUniquePtr<GBytes, g_bytes_unref> bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> owned(webkit_uri_scheme_response_new(stream.get(), length));
  WebKitURISchemeResponse* response = owned.get();
  webkit_uri_scheme_response_set_status(response, page.status,
                                        page.status == 200   ? "OK"
                                        : page.status == 404 ? "Not Found"
                                                             : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response, std::string(page.contentType).c_str());
  GUniquePtr<SoupMessageHeaders, soup_message_headers_unref> headers(
      soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  soup_message_headers_append(headers.get(), "Content-Security-Policy",
                              cfg::kContentSecurityPolicy);
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(response, headers.release());
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void registerScheme(const PageTable* page) {
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, cfg::kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, cfg::kPageScheme);
  // The window shows one document served from memory: the smallest caches
  // (no memory cache of resources beyond the page's own, no page cache)
  // rather than a browser's.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The web context lives as long as the process and a scheme cannot be
  // unregistered, so the handler's data is the page table itself, which is
  // static, never a bridge.
  webkit_web_context_register_uri_scheme(
      context, cfg::kPageScheme,
      +[](WebKitURISchemeRequest* request, gpointer table) {
        serve(*static_cast<const PageTable*>(table), request);
      },
      const_cast<PageTable*>(page), nullptr);
}

// One command the page waits on: the message's value, whose JavaScript
// context makes the answer, and the reply. Both references are held until
// the answer has been given, once, on the main loop, and go with it.
class PendingReply {
 public:
  PendingReply(JSCValue* value, WebKitScriptMessageReply* reply)
      : value_(GObjectPtr<JSCValue>::ref(value)), reply_(webkit_script_message_reply_ref(reply)) {}

  // {"ok": true, "value": …} or {"ok": false, "error": …}, as JSON text.
  void answer(const Result<json>& result) {
    if (!reply_) return;
    json envelope = result ? json{{"ok", true}, {"value", *result}}
                           : json{{"ok", false}, {"error", result.error().message()}};
    const std::string text = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
    GObjectPtr<JSCValue> answer(
        jsc_value_new_string(jsc_value_get_context(value_.get()), text.c_str()));
    webkit_script_message_reply_return_value(reply_.get(), answer.get());
    reply_.reset();
    value_.reset();
  }

 private:
  GObjectPtr<JSCValue> value_;
  GUniquePtr<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply_;
};

// The editing command of the web view that carries out a menu command.
const char* editingCommand(MenuCommand command) {
  switch (command) {
    case MenuCommand::cut:
      return WEBKIT_EDITING_COMMAND_CUT;
    case MenuCommand::copy:
      return WEBKIT_EDITING_COMMAND_COPY;
    case MenuCommand::paste:
      return WEBKIT_EDITING_COMMAND_PASTE;
    case MenuCommand::selectAll:
      return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  }
  return WEBKIT_EDITING_COMMAND_COPY;
}

// What one menu item's action works on; it goes with the action. The view
// is held weakly: the view keeps its menu, and with it the action, alive.
class MenuTarget {
 public:
  MenuTarget(WebKitWebView* view, const char* command) : command_(command) {
    g_weak_ref_init(&view_, view);
  }
  ~MenuTarget() { g_weak_ref_clear(&view_); }
  MenuTarget(const MenuTarget&) = delete;
  MenuTarget& operator=(const MenuTarget&) = delete;

  void run() {
    GObjectPtr<GObject> view(static_cast<GObject*>(g_weak_ref_get(&view_)));
    if (view) webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view.get()), command_);
  }

 private:
  GWeakRef view_;
  const char* command_;
};

// Replaces the web view's own menu (history, reload, the inspector, the
// Unicode control characters) with the editing commands that fit where the
// press was; where none fits, no menu opens. The items are actions of ours,
// so their labels are the window's own and an item without a selection to
// work on is greyed out.
gboolean buildContextMenu(WebKitWebView* view, WebKitContextMenu* menu, WebKitHitTestResult* hit) {
  const MenuPlace place{webkit_hit_test_result_context_is_editable(hit) != FALSE,
                        webkit_hit_test_result_context_is_selection(hit) != FALSE};
  const std::vector<MenuEntry> entries = contextMenuFor(place);
  webkit_context_menu_remove_all(menu);
  if (entries.empty()) return TRUE;
  for (const MenuEntry& entry : entries) {
    const std::string label(entry.label);
    GObjectPtr<GSimpleAction> action(g_simple_action_new(editingCommand(entry.command), nullptr));
    g_simple_action_set_enabled(action.get(), entry.enabled);
    g_signal_connect_data(
        action.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
          static_cast<MenuTarget*>(data)->run();
        }),
        new MenuTarget(view, editingCommand(entry.command)),
        +[](gpointer data, GClosure*) { delete static_cast<MenuTarget*>(data); }, GConnectFlags(0));
    // The menu takes the floating item; the item holds the action.
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_gaction(
                                         G_ACTION(action.get()), label.c_str(), nullptr));
  }
  return FALSE;
}

}  // namespace

// Posts every event to the main loop, where the page receives it.
class PageEvents final : public EventSink {
 public:
  explicit PageEvents(PageBridge* bridge) : bridge_(bridge) {}
  void emit(const std::string& event, json payload) override {
    PageBridge* bridge = bridge_;
    postToMain([bridge, event, payload = std::move(payload)] { bridge->deliver(event, payload); });
  }

 private:
  PageBridge* bridge_;
};

PageContext pageContext() {
  PageContext ctx;
  ctx.page = &kPageTable;
  ctx.pageOrigin = std::string(cfg::kPageScheme) + "://" + cfg::kPageHost + "/";
  ctx.startUri = ctx.pageOrigin + cfg::kWindowPage;
  if constexpr (cfg::kDevBuild) {
    // Development builds can show the page from its development server.
    if (const char* dev = std::getenv("QUORVANTIX_DEV_SERVER"); dev && std::string(dev) == "1") {
      ctx.pageOrigin = cfg::kDevUrl;
      ctx.startUri = cfg::kDevUrl;
    }
  }
  return ctx;
}

PageBridge::PageBridge(PageContext ctx, Host& host, ShellHooks& hooks, ShellWindow& window,
                       std::chrono::milliseconds crashWindow)
    : ctx_(std::move(ctx)),
      host_(host),
      hooks_(hooks),
      window_(window),
      events_(std::make_shared<PageEvents>(this)),
      picker_([&window] { return window.get(); }),
      crashWindow_(crashWindow) {}

PageBridge::~PageBridge() { detach(); }

std::shared_ptr<EventSink> PageBridge::events() const { return events_; }

void PageBridge::createView() {
  registerScheme(ctx_.page);

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                         kHandlerName, nullptr);
  signals_.connect(content.get(),
                   (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<PageBridge*>(self)->onMessage(value, reply);
                     return TRUE;
                   }),
                   this);
  GUniquePtr<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(kStartScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());
  webkit_user_content_manager_register_script_message_handler(content.get(), kThemeHandlerName,
                                                              nullptr);
  signals_.connect(content.get(),
                   (std::string("script-message-received::") + kThemeHandlerName).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, gpointer self) {
                     auto* bridge = static_cast<PageBridge*>(self);
                     if (!bridge->showsPage() || !jsc_value_is_string(value)) return;
                     GUniquePtr<char> text(jsc_value_to_string(value));
                     // "dark" or "light" as the user chose, "system:dark" or
                     // "system:light" while the page follows the desktop.
                     std::string_view said = text ? text.get() : "";
                     const bool follows = said.starts_with("system:");
                     if (follows) said.remove_prefix(7);
                     if (said == "dark" || said == "light")
                       bridge->setDark(said == "dark", true, follows);
                   }),
                   this);

  // A new web view is a floating widget: the bridge takes that reference as
  // its own, and the window adds one when it takes the view as its child.
  view_.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(), nullptr))));
  WebKitWebView* view = view_.get();
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, cfg::kDevBuild);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page draws text, styles and SVG from its own files and nothing else
  // of the web: no media, no capture, no WebGL, no audio, no web database.
  // What is not enabled is never set up in the web process, which is that
  // much smaller. Local storage stays: the page keeps its theme there.
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  // One local document that is never left: no back-forward cache of pages
  // gone by.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  if (!ctx_.gpu)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Until the page has drawn, the view shows this colour: the page's own
  // background, as the page was last seen.
  setDark(window_.startsDark(), false);

  signals_.connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                     return static_cast<PageBridge*>(self)->decidePolicy(decision, type);
                   }),
                   this);
  signals_.connect(
      view, "permission-request",
      G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
        webkit_permission_request_deny(request);
        return TRUE;
      }),
      nullptr);
  signals_.connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
        static_cast<PageBridge*>(self)->onWebProcessTerminated(reason);
      }),
      this);
  signals_.connect(
      view, "context-menu",
      G_CALLBACK(+[](WebKitWebView* view, WebKitContextMenu* menu, WebKitHitTestResult* hit,
                     gpointer) -> gboolean { return buildContextMenu(view, menu, hit); }),
      nullptr);
  signals_.connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     static_cast<PageBridge*>(self)->onLoadChanged(event);
                   }),
                   this);
}

void PageBridge::load() {
  if (view_) webkit_web_view_load_uri(view_.get(), ctx_.startUri.c_str());
}

void PageBridge::deliver(const std::string& event, const json& payload) {
  if (!view_ || !showsPage()) return;
  const std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "name", "s", event.c_str());
  g_variant_dict_insert(&dict, "payload", "s", text.c_str());
  // The call takes the floating arguments g_variant_dict_end returns.
  webkit_web_view_call_async_javascript_function(view_.get(), kDeliverEvent, -1,
                                                 g_variant_dict_end(&dict), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

void PageBridge::detach() {
  signals_.disconnectAll();
  view_.reset();
}

bool PageBridge::showsPage() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_.get()) : nullptr;
  return uri && std::string_view(uri).starts_with(ctx_.pageOrigin) && uri != stoppedUri();
}

std::string PageBridge::stoppedUri() const { return ctx_.pageOrigin + kStoppedPath; }

void PageBridge::setDark(bool dark, bool fromPage, bool followsSystem) {
  if (fromPage) window_.setDark(dark, followsSystem);
  if (!view_) return;
  GdkRGBA colour;
  gdk_rgba_parse(&colour, dark ? "#171717" : "#fafafa");
  webkit_web_view_set_background_color(view_.get(), &colour);
}

// The engine keeps every state the page shows, so a new web process with the
// page loaded again shows what the old one did. One that ends again soon
// after such a reload would end again and again: the page shown then
// explains and offers the reload by hand.
void PageBridge::onWebProcessTerminated(WebKitWebProcessTerminationReason reason) {
  if (!view_) return;
  const auto now = std::chrono::steady_clock::now();
  const bool again = lastRecovery_ && now - *lastRecovery_ < crashWindow_;
  std::fprintf(stderr, "页面进程意外结束（%s）%s\n", terminationReason(reason),
               again ? "，它在刚重新载入后又结束了，改为显示停止页面" : "，正在重新载入页面");
  if (again) {
    lastRecovery_.reset();
    const std::string html = stoppedPage(ctx_.startUri, window_.startsDark());
    webkit_web_view_load_alternate_html(view_.get(), html.c_str(), stoppedUri().c_str(), nullptr);
    return;
  }
  lastRecovery_ = now;
  webkit_web_view_load_uri(view_.get(), ctx_.startUri.c_str());
}

// Only the page itself may be shown: every other navigation and every new
// window is refused.
gboolean PageBridge::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !std::string_view(uri).starts_with(ctx_.pageOrigin)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void PageBridge::onLoadChanged(WebKitLoadEvent event) {
  // The page-load hook: the window is shown whenever the page loads.
  window_.reveal();
#if QV_E2E_HOOKS
  if (event == WEBKIT_LOAD_FINISHED && showsPage()) {
    recordShownText(view_.get());
    if (!reportDone_) reportDone_ = runEndToEndProbe(view_.get(), window_.get());
  }
#else
  (void)event;
#endif
}

// One command from the page: {"command": name, "args": object} as JSON text.
void PageBridge::onMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  json message;
  if (jsc_value_is_string(value)) {
    GUniquePtr<char> text(jsc_value_to_string(value));
    message = json::parse(text ? text.get() : "", nullptr, false);
  }
  // The value and the reply stay referenced until the answer has been given.
  auto pending = std::make_shared<PendingReply>(value, reply);
  if (!showsPage()) {
    pending->answer(qv::fail("命令只接受来自Quorvantix页面的请求"));
    return;
  }
  if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
    pending->answer(qv::fail("命令格式无效"));
    return;
  }
  std::string command = message["command"].get<std::string>();
  json args = message.value("args", json(nullptr));
  std::shared_ptr<Engine> engine = host_.engine();
  if (runsOnMainLoop(command)) {
    pending->answer(runCommand(context(engine.get()), command, args));
    return;
  }
  host_.run_task([this, engine = std::move(engine), command = std::move(command),
                  args = std::move(args), pending = std::move(pending)]() mutable {
    auto result = runCommand(context(engine.get()), command, args);
    // The answer, and with it the last use of the references, is given on
    // the main loop.
    postToMain(
        [pending = std::move(pending), result = std::move(result)] { pending->answer(result); });
  });
}

CommandContext PageBridge::context(EngineLink* engine) {
  return {engine, &clipboard_, &picker_, hooks_.updates()};
}

}  // namespace qv::desktop
