#include "runtime/app/app.h"
#include "runtime/connection/environment.h"

namespace qv::runtime {

Status RestoreForUninstall() {
  QV_ASSIGN_OR_RETURN(Env env, DesktopEnv());
  auto app = newApp(std::move(env));
  return app->restoreAll();
}

}  // namespace qv::runtime
