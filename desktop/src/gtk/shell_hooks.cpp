#include "shell_hooks.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "deep_link.h"
#include "desktop/app_config.h"
#include "gtk/glib_ptr.h"
#include "probe_server.h"
#include "update.h"

extern char** environ;

namespace qv::desktop {
namespace {

// Deep links, the single-instance hand-over, the local probe and the
// self-update, plugged into the host.
class ProductHooks final : public ShellHooks, public UpdateCommands {
 public:
  // The toolkits change the process environment while they start (GTK takes
  // out the variables it has read), so the restart uses the environment the
  // program was started with.
  ProductHooks() {
    for (char** e = environ; e && *e; ++e) start_env_.emplace_back(*e);
  }

  void configure_engine(EngineOptions& options) override { attach_probe(options); }

  void setup(Host& host) override {
    host_ = &host;
    // Requests queued before the engine existed go out one after another, on
    // a task of their own, results dropped.
    std::vector<nlohmann::json> queued = pending_.take();
    if (auto engine = host.engine(); engine && !queued.empty()) {
      host.run_task([engine, queued = std::move(queued)] {
        // A link's outcome shows in the state; the reply itself is not needed.
        drain_pending_links(queued,
                            [&engine](const nlohmann::json& r) { (void)engine->request(r); });
      });
    }
#if QV_E2E_HOOKS
    maybe_run_test_update(host);
#endif
  }

  void command_line(Host& host, const std::vector<std::string>& args, bool remote) override {
    if (!remote) {
      // The links this instance was started with.
      for (const auto& link : start_links(args)) handle_link(routes(host), pending_, link);
      return;
    }
    // A second launch handed its arguments over: every one that begins with
    // the scheme is a link; the rest is ignored.
    host.show_main_window();
    for (const auto& arg : args)
      if (is_link_argument(arg)) handle_link(routes(host), pending_, arg);
  }

  UpdateCommands* updates() override { return this; }

  Result<nlohmann::json> check_app_update(const nlohmann::json&) override {
    auto result = qv::desktop::check_app_update(default_updater_config());
    if (!result) return fail(result.error());
    return *result;
  }

  Result<nlohmann::json> apply_app_update(const nlohmann::json& args) override {
    std::string version;
    bool confirm = false;
    if (args.is_object()) {
      if (auto it = args.find("version"); it != args.end() && it->is_string()) version = *it;
      if (auto it = args.find("confirm"); it != args.end() && it->is_boolean()) confirm = *it;
    }
    Host* host = host_;
    std::shared_ptr<Engine> engine = host ? host->engine() : nullptr;
    UpdateHost update_host{[engine] { return engine ? engine->state() : nlohmann::json::object(); },
                           [engine] {
                             if (engine) engine->stop();
                           },
                           [this, host](const std::string& program) {
                             {
                               std::lock_guard lock(restart_mu_);
                               restart_program_ = program;
                             }
                             if (host) host->quit();
                           },
                           [host](const nlohmann::json& progress) {
                             if (host) host->events().emit("app-update-progress", progress);
                           }};
    auto result = qv::desktop::apply_app_update(control_, default_updater_config(), update_host,
                                                version, confirm);
    if (!result) return fail(result.error());
    return nlohmann::json();
  }

  void cancel_app_update() override { qv::desktop::cancel_app_update(control_); }

  // The new program must become the primary instance, so this one gives up
  // its session-bus name first and leaves no descriptor open behind: an
  // inherited bus connection would keep holding the name, and the new
  // program would hand its start to a process that no longer listens.
  void after_exit() override {
    std::string program;
    {
      std::lock_guard lock(restart_mu_);
      program = restart_program_;
    }
    if (program.empty()) return;
    if (GObjectPtr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)}) {
      // The answer is not needed; its holder gives it back.
      GUniquePtr<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
          bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", config::kAppId), nullptr, G_DBUS_CALL_FLAGS_NONE,
          2000, nullptr, nullptr));
      g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    }
    ::close_range(3, ~0U, 0);
    char* argv[] = {program.data(), nullptr};
    std::vector<char*> env;
    for (auto& entry : start_env_) env.push_back(entry.data());
    env.push_back(nullptr);
    ::execve(program.c_str(), argv, env.data());
  }

 private:
  LinkRoutes routes(Host& host) {
    return {[&host] { host.show_main_window(); }, [&host] { return host.engine() != nullptr; },
            [&host](nlohmann::json request) {
              host.run_task([engine = host.engine(), request = std::move(request)] {
                // As above: the outcome shows in the state.
                (void)engine->request(request);
              });
            }};
  }

  // Development builds only: QUORVANTIX_E2E_UPDATE names a version that the
  // end-to-end suite lets the shell apply right after start, as the page's
  // confirmation would; the outcome goes to QUORVANTIX_E2E_UPDATE_LOG. Both
  // are left out of the restarted program's environment, so it does not
  // apply again.
#if QV_E2E_HOOKS
  void maybe_run_test_update(Host& host) {
    const char* version = std::getenv("QUORVANTIX_E2E_UPDATE");
    const char* log = std::getenv("QUORVANTIX_E2E_UPDATE_LOG");
    if (!version || !*version) return;
    std::string v = version, path = log ? log : "";
    std::erase_if(start_env_, [](const std::string& e) {
      return e.starts_with("QUORVANTIX_E2E_UPDATE=") || e.starts_with("QUORVANTIX_E2E_UPDATE_LOG=");
    });
    host.run_task([this, v, path] {
      auto result = apply_app_update({{"confirm", true}, {"version", v}});
      // A test's file: appended to only as a file of this user's own.
      if (!path.empty())
        (void)appendPrivateFile(
            path, (result ? std::string("restarting") : result.error().message()) + "\n");
    });
  }
#endif

  std::vector<std::string> start_env_;
  Host* host_ = nullptr;
  PendingLinks pending_;
  UpdateControl control_;
  std::mutex restart_mu_;
  std::string restart_program_;
};

}  // namespace

std::unique_ptr<ShellHooks> makeShellHooks() { return std::make_unique<ProductHooks>(); }

}  // namespace qv::desktop
