#include "shell_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit/webkit.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/test_settings.h"
#include "command_line.h"
#include "desktop/app_config.h"
#include "engine.h"
#include "gtk/e2e_probe.h"
#include "gtk/glib_ptr.h"
#include "gtk/main_loop.h"
#include "gtk/pickers.h"
#include "gtk/shell_hooks.h"
#include "gtk/window_icon.h"
#include "page_assets.h"
#include "probe_server.h"
#include "rendering.h"
#include "single_instance.h"
#include "window_commands.h"
#include "window_state.h"
#include "workers.h"

namespace qv::desktop {
namespace {

using nlohmann::json;
namespace cfg = config;

// The one script message handler the page talks to, and the DOM event its
// IPC module listens for.
constexpr char kHandlerName[] = "quorvantix";
constexpr char kDeliverEvent[] =
    "window.dispatchEvent(new CustomEvent('quorvantix:event', "
    "{ detail: { name: name, payload: payload } }));";

// What start-up builds once before the application: where the page comes
// from and which origin may use the command channel.
struct AppContext {
  const PageTable* page = nullptr;
  std::string pageOrigin;  // "quorvantix-app://localhost/"
  std::string startUri;
  // Whether the web view may draw through GL (see chooseRendering).
  bool gpu = true;
};

AppContext buildContext() {
  AppContext ctx;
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

// Builds the context on a thread with an 8 MiB stack, as the application's
// start-up always has, and waits for it.
AppContext buildContextOnLargeStack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  AppContext ctx;
  pthread_t thread;
  auto body = [](void* out) -> void* {
    *static_cast<AppContext*>(out) = buildContext();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &ctx) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return ctx;
}

// On a machine without a GPU, GL is Mesa's software rasteriser emulating
// one: the toolkit's GL renderer and the web view's composited, GL-drawn
// page then need far more memory and start more slowly than drawing the
// same pixels on the CPU. There the window draws with cairo and the web view
// without compositing; a toolkit renderer the user chose is kept. This runs
// before any thread does, as setting the environment must.
bool chooseRendering() {
  if (has_gpu_device()) return true;
  g_setenv("GSK_RENDERER", "cairo", FALSE);
  return false;
}

std::string windowStatePath() {
  return std::string(g_get_user_config_dir()) + "/" + cfg::kAppId + "/window-state.json";
}

class ShellApp;

// Posts every event to the main loop, where the page receives it.
class PageEvents final : public EventSink {
 public:
  explicit PageEvents(ShellApp* app) : app_(app) {}
  void emit(const std::string& event, json payload) override;

 private:
  ShellApp* app_;
};

class ShellApp final : public Host {
 public:
  ShellApp(AppContext ctx, std::unique_ptr<ShellHooks> hooks)
      : ctx_(std::move(ctx)),
        hooks_(std::move(hooks)),
        events_(std::make_shared<PageEvents>(this)) {}

  // Every handler that points at this object goes before it does; the
  // threads it started have been joined by shutdown (or are joined here).
  ~ShellApp() {
    for (guint id : unixSignals_) g_source_remove(id);
    signals_.disconnectAll();
    workers_.join();
  }
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  int run(int argc, char** argv) {
    app_.reset(gtk_application_new(cfg::kAppId, G_APPLICATION_HANDLES_COMMAND_LINE));
    signals_.connect(app_.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<ShellApp*>(self)->activate();
                     }),
                     this);
    signals_.connect(
        app_.get(), "command-line",
        G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer self) -> int {
          return static_cast<ShellApp*>(self)->commandLine(line);
        }),
        this);
    signals_.connect(app_.get(), "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<ShellApp*>(self)->shutdown();
                     }),
                     this);
    // A terminal's Ctrl-C or a service manager's stop ends the application the
    // same way closing the window does, so the engine is always stopped.
    for (int sig : {SIGINT, SIGTERM}) {
      unixSignals_.push_back(g_unix_signal_add(
          sig,
          +[](gpointer self) -> gboolean {
            static_cast<ShellApp*>(self)->quit();
            return G_SOURCE_CONTINUE;
          },
          this));
    }
    // With a session bus, registering makes a later launch hand its
    // arguments to this one over the bus. Without one GLib would quietly run
    // every launch as an instance of its own, so the running instance also
    // holds a lock of ours and listens beside it (claimInstance).
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_.get()), nullptr, &error)) {
      std::fprintf(stderr, "Quorvantix启动失败：%s\n", error ? error->message : "");
      g_clear_error(&error);
      return 1;
    }
    if (!g_application_get_is_remote(G_APPLICATION(app_.get()))) {
      if (auto status = claimInstance(argc, argv)) return *status;
    }
    int status = g_application_run(G_APPLICATION(app_.get()), argc, argv);
    // The lock goes before a restart, so the new program can take it; its
    // listener is joined here.
    instance_.reset();
    // What the ended threads posted runs now, while everything it uses is
    // still there; closing_ keeps it from opening the window again.
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    signals_.disconnectAll();
    app_.reset();
    hooks_->after_exit();
    return status;
  }

  // Host
  void show_main_window() override {
    postToMain([this] {
      if (!window_) return;
      gtk_widget_set_visible(GTK_WIDGET(window_), TRUE);
      gtk_window_unminimize(window_);
      gtk_window_present(window_);
    });
  }
  std::shared_ptr<Engine> engine() const override { return engine_; }
  EventSink& events() override { return *events_; }
  void quit() override {
    postToMain([this] {
      saveGeometry();
      if (app_) g_application_quit(G_APPLICATION(app_.get()));
    });
  }
  void run_task(std::function<void()> task) override { workers_.start(std::move(task)); }

  // Delivers one event to the page, on the main loop.
  void deliver(const std::string& event, const json& payload) {
    if (!view_ || !showsPage()) return;
    const std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "name", "s", event.c_str());
    g_variant_dict_insert(&dict, "payload", "s", text.c_str());
    webkit_web_view_call_async_javascript_function(view_, kDeliverEvent, -1,
                                                   g_variant_dict_end(&dict), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }

 private:
  void activate() {
    if (closing_) return;
    if (window_) {
      show_main_window();
      return;
    }
    createWindow();
    // The page's load is started first, so the web process starts while the
    // engine does rather than after it. setup() still runs before the main
    // loop turns again, so the page's first command always finds the bridge.
    webkit_web_view_load_uri(view_, ctx_.startUri.c_str());
    setup();
  }

  // Takes the instance lock, or hands this launch's arguments to the
  // instance that holds it. An exit status when this launch ends here;
  // nullopt to run. A lock folder that cannot be used leaves the bus (if
  // any) as the only guard rather than refusing to start.
  std::optional<int> claimInstance(int argc, char** argv) {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::string dir = instance_dir(runtime ? runtime : "", g_get_user_config_dir(), cfg::kAppId);
    Handover mine{std::vector<std::string>(argv, argv + argc), ""};
    if (GUniquePtr<char> cwd{g_get_current_dir()}) mine.cwd = cwd.get();
    auto claimed = InstanceClaim::claim(dir, mine);
    if (!claimed) {
      if (claimed.error() == kInstanceNotAnswering) {
        std::fprintf(stderr, "%s\n", kInstanceNotAnswering);
        return 1;
      }
      return std::nullopt;
    }
    if (std::holds_alternative<HandedOver>(*claimed)) return 0;
    instance_ = std::move(std::get<std::unique_ptr<InstanceLock>>(*claimed));
    instance_->listen([this](Handover handover) {
      postToMain([this, args = std::move(handover.args)] {
        if (closing_) return;
        if (!window_) g_application_activate(G_APPLICATION(app_.get()));
        hooks_->command_line(*this, args, true);
      });
    });
    return std::nullopt;
  }

  int commandLine(GApplicationCommandLine* line) {
    const bool remote = g_application_command_line_get_is_remote(line);
    if (!window_) g_application_activate(G_APPLICATION(app_.get()));
    int argc = 0;
    GStrvPtr argv(g_application_command_line_get_arguments(line, &argc));
    std::vector<std::string> args(argv.get(), argv.get() + argc);
    hooks_->command_line(*this, args, remote);
    return 0;
  }

  // Creates the bridge, starts the engine and lets the hooks take over what
  // waited for it. A failed start is shown by the page, never fatal.
  void setup() {
    EngineOptions options;
    hooks_->configure_engine(options);
    engine_ = Engine::create(events_, std::move(options));
    engine_->start();
    hooks_->setup(*this);
  }

  // The engine is stopped first, which answers every request still waiting
  // for it; open pickers are closed as cancelled; then every worker thread
  // is joined, with the main loop turning so the replies they post and the
  // clipboard work they wait for can run.
  void shutdown() {
    closing_ = true;
    saveGeometry();
    // A window in sight keeps drawing while its page animates, and a main
    // loop with a frame always due never drains: hidden, it draws nothing.
    if (window_) gtk_widget_set_visible(GTK_WIDGET(window_), FALSE);
    picker_.cancelOpen();
    if (engine_) engine_->stop();
    workers_.join([] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    });
  }

  void createWindow() {
    registerScheme();

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                           kHandlerName, nullptr);
    signals_.connect(content.get(),
                     (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       static_cast<ShellApp*>(self)->onMessage(value, reply);
                       return TRUE;
                     }),
                     this);
    WebKitUserScript* script =
        webkit_user_script_new(kStartScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, cfg::kDevBuild);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (!ctx_.gpu)
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    signals_.connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                       return static_cast<ShellApp*>(self)->decidePolicy(decision, type);
                     }),
                     this);
    g_signal_connect(
        view_, "permission-request",
        G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
          webkit_permission_request_deny(request);
          return TRUE;
        }),
        nullptr);
    signals_.connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       static_cast<ShellApp*>(self)->onLoadChanged(event);
                     }),
                     this);

    window_ = GTK_WINDOW(gtk_application_window_new(app_.get()));
    gtk_window_set_title(window_, cfg::kWindowTitle);
    // The installed icon theme's "quorvantix" where there is one; on X11 the
    // built-in 32 x 32 pixels in any case, so an uninstalled program has its
    // icon too.
    gtk_window_set_default_icon_name(cfg::kPackageName);
    g_signal_connect_after(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                             setBuiltInIcon(GTK_WINDOW(widget));
                           }),
                           nullptr);
    gtk_widget_set_size_request(GTK_WIDGET(window_), cfg::kWindowMinWidth, cfg::kWindowMinHeight);
    WindowState saved = loadWindowState(windowStatePath(), cfg::kWindowLabel,
                                        {cfg::kWindowWidth, cfg::kWindowHeight, false, false},
                                        cfg::kWindowMinWidth, cfg::kWindowMinHeight);
    gtk_window_set_default_size(window_, saved.width, saved.height);
    if (saved.maximized) gtk_window_maximize(window_);
    if (saved.fullscreen) gtk_window_fullscreen(window_);
    gtk_window_set_child(window_, GTK_WIDGET(view_));
    signals_.connect(window_, "close-request",
                     G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                       static_cast<ShellApp*>(self)->saveGeometry();
                       return FALSE;
                     }),
                     this);
    signals_.connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* app = static_cast<ShellApp*>(self);
                       app->window_ = nullptr;
                       app->view_ = nullptr;
                     }),
                     this);
    gtk_window_present(window_);
  }

  void registerScheme() {
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, cfg::kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, cfg::kPageScheme);
    // The web context lives as long as the process and a scheme cannot be
    // unregistered, so the handler's data is the page table itself, which is
    // static, never this object.
    webkit_web_context_register_uri_scheme(
        context, cfg::kPageScheme,
        +[](WebKitURISchemeRequest* request, gpointer page) {
          serve(*static_cast<const PageTable*>(page), request);
        },
        const_cast<PageTable*>(ctx_.page), nullptr);
  }

  // Answers one request of the internal scheme from the embedded page.
  static void serve(const PageTable& table, WebKitURISchemeRequest* request) {
    PageResponse page;
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    if (uri) {
      const char* host = g_uri_get_host(uri);
      if (host && std::string(host) == cfg::kPageHost) page = servePage(table, g_uri_get_path(uri));
      g_uri_unref(uri);
    }
    // The stream owns the decompressed file until the web view has read it.
    const gsize length = page.body.size();
    auto* body = new std::string(std::move(page.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> owned(webkit_uri_scheme_response_new(stream.get(), length));
    WebKitURISchemeResponse* response = owned.get();
    webkit_uri_scheme_response_set_status(response, page.status,
                                          page.status == 200   ? "OK"
                                          : page.status == 404 ? "Not Found"
                                                               : "Internal Server Error");
    webkit_uri_scheme_response_set_content_type(response, std::string(page.contentType).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", cfg::kContentSecurityPolicy);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
  }

  bool showsPage() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && std::string_view(uri).starts_with(ctx_.pageOrigin);
  }

  // Only the page itself may be shown: every other navigation and every new
  // window is refused.
  gboolean decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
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

  void onLoadChanged(WebKitLoadEvent event) {
    // The page-load hook: the window is shown whenever the page loads.
    if (window_) gtk_widget_set_visible(GTK_WIDGET(window_), TRUE);
#if QV_E2E_HOOKS
    if (event == WEBKIT_LOAD_FINISHED && !reportDone_ && showsPage())
      reportDone_ = runEndToEndProbe(view_, window_);
#else
    (void)event;
#endif
  }

  // One command from the page: {"command": name, "args": object} as JSON
  // text; answered with {"ok": true, "value": …} or {"ok": false, "error": …}.
  void onMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
    json message;
    if (jsc_value_is_string(value)) {
      GUniquePtr<char> text(jsc_value_to_string(value));
      message = json::parse(text ? text.get() : "", nullptr, false);
    }
    if (!showsPage()) {
      sendReply(value, reply, qv::fail("命令只接受来自Quorvantix页面的请求"));
      return;
    }
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
      sendReply(value, reply, qv::fail("命令格式无效"));
      return;
    }
    std::string command = message["command"].get<std::string>();
    json args = message.value("args", json(nullptr));
    if (runsOnMainLoop(command)) {
      sendReply(value, reply, runCommand(context(engine_.get()), command, args));
      return;
    }
    // The value and the reply stay referenced until the answer has been
    // given on the main loop.
    g_object_ref(value);
    webkit_script_message_reply_ref(reply);
    workers_.start([this, engine = engine_, command = std::move(command), args = std::move(args),
                    value, reply] {
      auto result = runCommand(context(engine.get()), command, args);
      postToMain([value, reply, result = std::move(result)] {
        sendReply(value, reply, result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(value);
      });
    });
  }

  CommandContext context(EngineLink* engine) {
    return {engine, &clipboard_, &picker_, hooks_->updates()};
  }

  static void sendReply(JSCValue* value, WebKitScriptMessageReply* reply,
                        const Result<json>& result) {
    json envelope = result ? json{{"ok", true}, {"value", *result}}
                           : json{{"ok", false}, {"error", result.error().message()}};
    const std::string text = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
    GObjectPtr<JSCValue> answer(jsc_value_new_string(jsc_value_get_context(value), text.c_str()));
    webkit_script_message_reply_return_value(reply, answer.get());
  }

  void saveGeometry() {
    if (!window_) return;
    WindowState state;
    gtk_window_get_default_size(window_, &state.width, &state.height);
    state.maximized = gtk_window_is_maximized(window_);
    state.fullscreen = gtk_window_is_fullscreen(window_);
    if (state.width <= 0 || state.height <= 0) return;
    (void)saveWindowState(windowStatePath(), cfg::kWindowLabel, state);
  }

  AppContext ctx_;
  std::unique_ptr<ShellHooks> hooks_;
  std::shared_ptr<PageEvents> events_;
  GObjectPtr<GtkApplication> app_;
  SignalConnections signals_;
  std::vector<guint> unixSignals_;
  WorkerThreads workers_;
  bool closing_ = false;
  std::unique_ptr<InstanceLock> instance_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<Engine> engine_;
  GtkClipboard clipboard_;
  GtkPicker picker_;
  bool reportDone_ = false;
};

void PageEvents::emit(const std::string& event, json payload) {
  ShellApp* app = app_;
  postToMain([app, event, payload = std::move(payload)] { app->deliver(event, payload); });
}

}  // namespace

int run(int argc, char** argv) {
  // --help, --version and a refused option are answered here, without a
  // display or a bus, and never reach a running window.
  const ShellCommandLine command = read_shell_command_line({argv, argv + argc});
  switch (command.kind) {
    case ShellCommandLine::Kind::help:
    case ShellCommandLine::Kind::version:
      std::fputs(command.text.c_str(), stdout);
      return 0;
    case ShellCommandLine::Kind::refuse:
      std::fputs(command.text.c_str(), stderr);
      return 2;
    case ShellCommandLine::Kind::run:
      break;
  }
  const bool gpu = chooseRendering();
  // A development build's test settings are read here, before any thread
  // runs, and hold for the whole run.
  (void)qv::build::testOrigin();
  (void)probe_port();
  AppContext ctx = buildContextOnLargeStack();
  ctx.gpu = gpu;
  ShellApp app(std::move(ctx), makeShellHooks());
  return app.run(argc, argv);
}

}  // namespace qv::desktop
