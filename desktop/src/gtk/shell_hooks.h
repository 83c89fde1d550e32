// The places where deep links, the single-instance hand-over, the local probe
// and the self-update plug into the GTK host.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "event_sink.h"
#include "window_commands.h"

namespace qv::desktop {

// What the host offers to its hooks.
class Host {
 public:
  virtual ~Host() = default;
  // Shows the main window, restores it if minimised and focuses it. Callable
  // from any thread; does nothing when the window does not exist.
  virtual void show_main_window() = 0;
  // The engine process's link; null before setup has created it.
  virtual std::shared_ptr<Engine> engine() const = 0;
  // The page's event channel ("app-update-progress").
  virtual EventSink& events() = 0;
  // Ends the application as closing the window does (engine stopped, then
  // ShellHooks::after_exit). Callable from any thread.
  virtual void quit() = 0;
  // Runs the task on a worker thread the host owns and joins at shutdown,
  // after the engine has stopped. Callable from any thread.
  virtual void run_task(std::function<void()> task) = 0;
};

// The host calls these at fixed points of the application's life, all on the
// main loop. The defaults do what the shell needs without deep links, probe
// or updater.
class ShellHooks {
 public:
  virtual ~ShellHooks() = default;

  // Before the engine starts: fill options.bindProbe / options.startProbe.
  virtual void configure_engine(EngineOptions& /*options*/) {}

  // Right after the engine has started (or its failure was recorded): send what
  // was queued before it existed and take over deep links.
  virtual void setup(Host& /*host*/) {}

  // Every command line of the application: the first launch's, after setup,
  // and with `remote` true each later launch's, handed over by the running
  // instance. args[0] is the program.
  virtual void command_line(Host& host, const std::vector<std::string>& /*args*/, bool remote) {
    if (remote) host.show_main_window();
  }

  // The update commands; null answers check and apply with "更新配置无效".
  virtual UpdateCommands* updates() { return nullptr; }

  // After the main loop ended and the engine was stopped; a restart that an
  // update requested happens here.
  virtual void after_exit() {}
};

// The hooks this build uses (shell_hooks.cpp).
std::unique_ptr<ShellHooks> makeShellHooks();

}  // namespace qv::desktop
