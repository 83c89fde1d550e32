#include "gtk/page_bridge.h"

#include <cstdlib>
#include <string_view>
#include <utility>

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

PageBridge::PageBridge(PageContext ctx, Host& host, ShellHooks& hooks, ShellWindow& window)
    : ctx_(std::move(ctx)),
      host_(host),
      hooks_(hooks),
      window_(window),
      events_(std::make_shared<PageEvents>(this)) {}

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

  // A new web view is a floating widget: the bridge takes that reference as
  // its own, and the window adds one when it takes the view as its child.
  view_.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(), nullptr))));
  WebKitWebView* view = view_.get();
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, cfg::kDevBuild);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!ctx_.gpu)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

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
  return uri && std::string_view(uri).starts_with(ctx_.pageOrigin);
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
