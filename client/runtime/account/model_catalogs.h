// ModelCatalogs: the agents' model catalogs from the relay service, stored
// in the Account and applied to the agents' configuration under the user's
// model choice; and the tier switch, which changes the line a catalog
// belongs to.
#pragma once

#include <string>

#include "base/result.h"
#include "core/core.h"
#include "runtime/account/guarded_reads.h"
#include "runtime/platform/flow_context.h"
#include "runtime/service/desktop_data.h"
#include "runtime/state/account.h"
#include "runtime/state/connection.h"
#include "runtime/state/model_prefs.h"

namespace qv::runtime {

class ModelCatalogs {
 public:
  ModelCatalogs(const FlowContext& context, Account& account, Connection& connection,
                GuardedReads& reads);

  // Applies a catalog to the agent's files under the given choice (run
  // inside a connection step) and sets the catalog's active_model /
  // claude_mode; returns the fallback notice when the choice is not offered
  // (and then, with savePrefs, clears the stale choice).
  Result<std::string> writeDesktopCatalogWithPrefs(core::Agent agent, const std::string& key,
                                                   DesktopCatalogPayload& catalog, bool savePrefs,
                                                   const ModelPrefs& prefs);
  // The user's choice of default model, as one connection step: the catalog
  // applied to the agent's files under prefs (the stored choice kept), prefs
  // stored, the catalog stored as the agent's; the error says which of the
  // first two failed.
  Status storeChosenCatalog(core::Agent agent, const std::string& key,
                            DesktopCatalogPayload catalog, const ModelPrefs& prefs);
  // writeDesktopCatalogWithPrefs under the stored choice.
  Result<std::string> writeDesktopCatalog(core::Agent agent, const std::string& key,
                                          DesktopCatalogPayload& catalog);
  // The guarded catalog load; returns the notice text of a changed model.
  Result<std::string> loadReservedDesktopCatalogWithNotice(const DesktopRead& read, bool force,
                                                           const std::string& wantedKey);
  // Reserves a catalog read for the agent now and loads it (guarded).
  Status loadDesktopCatalog(core::Agent agent, const std::string& key, bool force);
  // Fetch and apply the agent's catalog now (a forced guarded load expecting
  // key); failures leave files and the stored catalog as they were.
  void syncDesktopCatalog(core::Agent agent, const std::string& key);
  std::string syncDesktopCatalogWithNotice(core::Agent agent, const std::string& key);
  // Loads (not forced, writing nothing) the catalog of every connected agent
  // other than except that has none stored. A connection write or a tier
  // switch drops every agent's catalog with the account data, while the
  // other agent keeps its key and line; without this its card would lose its
  // model settings until the next refresh. Failures are left to that refresh.
  void reloadOtherCatalogs(core::Agent except);

  // The tier switch: the label of the line now in force; the wallet epoch
  // moves on.
  Result<std::string> switchTier(core::Agent agent, const std::string& tier);

 private:
  const Env& env_;
  const std::string& origin_;
  const core::Paths& paths_;
  const Machine& machine_;
  Account& account_;
  Connection& connection_;
  GuardedReads& reads_;
};

}  // namespace qv::runtime
