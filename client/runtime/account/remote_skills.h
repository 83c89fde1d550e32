// RemoteSkills: the service's skill catalog as the engine reaches it: the
// relay key of a connected agent, the guarded load that applies a result only
// while its reservation is current (stored in the Account), and the one-step
// install.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "core/core.h"
#include "extensions/skills.h"
#include "runtime/platform/flow_context.h"
#include "runtime/state/account.h"
#include "runtime/state/connection.h"

namespace qv::runtime {

class RemoteSkills {
 public:
  RemoteSkills(const FlowContext& context, extensions::SkillLibrary& library, Account& account,
               Connection& connection);

  // The relay key for the catalog and downloads: the asked agent's, else
  // the other's; empty when neither agent is connected.
  std::string desktopSkillSecret(core::Agent agent);
  Result<RemoteSkillsCatalog> fetchRemoteSkillsCatalog(const std::string& key);
  // Reserves a catalog load and loads it (guarded by the reservation and
  // the key it used).
  Status loadRemoteSkillsCatalog(core::Agent agent);
  Status loadReservedRemoteSkillsCatalog(const SkillCatalogRead& read, core::Agent agent);
  // Downloads and installs the catalog's skill for the agent, checked
  // against the digest and size the loaded catalog gives for it.
  Result<std::vector<Skill>> installRemoteSkill(core::Agent agent, const std::string& slug);

 private:
  const Env& env_;
  const std::string& origin_;
  extensions::SkillLibrary& library_;
  const Machine& machine_;
  Account& account_;
  Connection& connection_;
};

}  // namespace qv::runtime
