#include "shell_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/test_settings.h"
#include "command_line.h"
#include "desktop/app_config.h"
#include "engine.h"
#include "gtk/glib_ptr.h"
#include "gtk/main_loop.h"
#include "gtk/page_bridge.h"
#include "gtk/shell_hooks.h"
#include "gtk/shell_window.h"
#include "probe_server.h"
#include "rendering.h"
#include "single_instance.h"
#include "workers.h"

namespace qv::desktop {
namespace {

namespace cfg = config;

// Builds the page's context on a thread with an 8 MiB stack, as the
// application's start-up always has, and waits for it.
PageContext pageContextOnLargeStack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  PageContext ctx;
  pthread_t thread;
  auto body = [](void* out) -> void* {
    *static_cast<PageContext*>(out) = pageContext();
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

// The application: one instance per user (the bus, and a lock of ours
// beside it), the command lines of every launch, the engine's start and
// stop, and the worker threads the page's commands and the hooks run on.
// The window and the page are parts it owns.
class ShellApp final : public Host {
 public:
  ShellApp(PageContext page, std::unique_ptr<ShellHooks> hooks)
      : hooks_(std::move(hooks)),
        window_([this] { bridge_.dropView(); }),
        bridge_(std::move(page), *this, *hooks_, window_) {}

  // Every handler that points at this object or its parts goes before they
  // do; the threads it started have been joined by shutdown (or are joined
  // here).
  ~ShellApp() {
    for (guint id : unixSignals_) g_source_remove(id);
    detachAll();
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
    // The keys of every GNOME application: Ctrl+Q quits, Ctrl+W closes the
    // window (GTK's own "window.close"), which with one window quits too.
    quitAction_.reset(g_simple_action_new("quit", nullptr));
    signals_.connect(quitAction_.get(), "activate",
                     G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                       static_cast<ShellApp*>(self)->quit();
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(quitAction_.get()));
    const char* const quitKeys[] = {"<Control>q", nullptr};
    const char* const closeKeys[] = {"<Control>w", nullptr};
    gtk_application_set_accels_for_action(app_.get(), "app.quit", quitKeys);
    gtk_application_set_accels_for_action(app_.get(), "window.close", closeKeys);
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
    GErrorPtr error;
    if (!g_application_register(G_APPLICATION(app_.get()), nullptr, error.out())) {
      std::fprintf(stderr, "Quorvantix启动失败：%s\n", error.message());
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
    detachAll();
    app_.reset();
    hooks_->after_exit();
    return status;
  }

  // Host
  void show_main_window() override {
    postToMain([this] { window_.present(); });
  }
  std::shared_ptr<Engine> engine() const override { return engine_; }
  EventSink& events() override { return *bridge_.events(); }
  void quit() override {
    postToMain([this] {
      window_.saveGeometry();
      if (app_) g_application_quit(G_APPLICATION(app_.get()));
    });
  }
  void run_task(std::function<void()> task) override { workers_.start(std::move(task)); }

 private:
  void activate() {
    if (closing_) return;
    if (window_) {
      show_main_window();
      return;
    }
    bridge_.createView();
    window_.create(app_.get(), bridge_.widget());
    // The page's load is started first, so the web process starts while the
    // engine does rather than after it. setup() still runs before the main
    // loop turns again, so the page's first command always finds the engine.
    bridge_.load();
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

  // Starts the engine and lets the hooks take over what waited for it. A
  // failed start is shown by the page, never fatal.
  void setup() {
    EngineOptions options;
    hooks_->configure_engine(options);
    engine_ = Engine::create(bridge_.events(), std::move(options));
    engine_->start();
    hooks_->setup(*this);
  }

  // The engine is stopped first, which answers every request still waiting
  // for it; open pickers are closed as cancelled; then every worker thread
  // is joined, with the main loop turning so the replies they post and the
  // clipboard work they wait for can run.
  void shutdown() {
    closing_ = true;
    window_.saveGeometry();
    // A window in sight keeps drawing while its page animates, and a main
    // loop with a frame always due never drains: hidden, it draws nothing.
    window_.hide();
    bridge_.cancelPickers();
    if (engine_) engine_->stop();
    workers_.join([] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    });
  }

  // The application's handlers first, then the page's and the window's,
  // each owner giving back the references it holds.
  void detachAll() {
    signals_.disconnectAll();
    bridge_.detach();
    window_.detach();
  }

  std::unique_ptr<ShellHooks> hooks_;
  GObjectPtr<GtkApplication> app_;
  GObjectPtr<GSimpleAction> quitAction_;
  SignalConnections signals_;
  std::vector<guint> unixSignals_;
  WorkerThreads workers_;
  bool closing_ = false;
  std::unique_ptr<InstanceLock> instance_;
  ShellWindow window_;
  std::shared_ptr<Engine> engine_;
  PageBridge bridge_;
};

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
  // The page's script is an interface that waits on a person, never a long
  // computation: its web process runs it with the interpreter alone, and
  // only regular expressions are compiled (the class merger and the texts
  // run many, and the first frame comes sooner with them compiled). The
  // script compilers' code and profiles were a good part of what the page
  // cost in memory (the baseline compiler alone about 4.5 MiB of the web
  // process) and bought nothing on screen. The web process, started later,
  // inherits this; a value the caller set stays.
  g_setenv("JSC_useBaselineJIT", "false", FALSE);
  g_setenv("JSC_useDFGJIT", "false", FALSE);
  // A development build's test settings are read here, before any thread
  // runs, and hold for the whole run.
  (void)qv::build::testOrigin();
  (void)probe_port();
  PageContext page = pageContextOnLargeStack();
  page.gpu = gpu;
  ShellApp app(std::move(page), makeShellHooks());
  return app.run(argc, argv);
}

}  // namespace qv::desktop
