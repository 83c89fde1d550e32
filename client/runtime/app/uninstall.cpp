/*
 * Builds a full engine on the given machine to run restoreAll, and returns its first() status.
 */
#include "runtime/app/app.h"
#include "runtime/app/desktop_env.h"

namespace qv::runtime {

Status RestoreForUninstall(std::shared_ptr<const Machine> machine) {
  QV_ASSIGN_OR_RETURN(Env env, DesktopEnv(machine));
  auto app = newApp(std::move(env), std::move(machine));
  return app->restoreAll().first();
}

}  // namespace qv::runtime
