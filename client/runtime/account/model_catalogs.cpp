// Model catalogs applied to the agents' configuration, the guarded catalog
// load and sync, and the tier switch.
#include "runtime/account/model_catalogs.h"

#include <sys/stat.h>

#include <optional>

#include "base/strings.h"
#include "runtime/service/service_http.h"
#include "runtime/state/state.h"

namespace qv::runtime {

namespace {

// lstat does not follow links, so a dangling symbolic link counts as present. Any failure, such as
// a directory that may not be searched, counts as absent.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

ModelCatalogs::ModelCatalogs(const FlowContext& context, Account& account, Connection& connection,
                             GuardedReads& reads)
    : env_(context.env),
      origin_(context.origin()),
      paths_(context.paths),
      machine_(*context.machine),
      account_(account),
      connection_(connection),
      reads_(reads) {}

// Writes an agent's settings from the catalog and returns a notice when a saved choice had to be
// replaced, or an empty string. The active model is filled into catalog in place, so callers store
// the catalog after this call. With savePrefs false the prefs on disk are left alone, which suits
// a caller that saves its own once the settings are written.
Result<std::string> ModelCatalogs::writeDesktopCatalogWithPrefs(core::Agent agent,
                                                                const std::string& key,
                                                                DesktopCatalogPayload& catalog,
                                                                bool savePrefs,
                                                                const ModelPrefs& prefs) {
  const std::string& home = paths_.Home;
  // An enabled catalog without models is treated like a disabled one, since it offers nothing to
  // select.
  const bool usable = catalog.enabled && !catalog.models.empty();

  switch (agent) {
    case core::Agent::Claude: {
      if (!usable) {
        // The desktop app's gateway is a courtesy on top of Claude Code's own
        // settings; its failure must not stop them.
        (void)env_.WriteGUICatalog(agent, origin_, key, &catalog);
        // With no usable catalog only an existing settings file is rewritten, without naming
        // models; a missing one is not a reason to write.
        if (pathExists(paths_.ClaudeSettings())) {
          core::ClaudeOpts opts;
          opts.Origin = origin_;
          opts.Secret = key;
          opts.ManagedAliases = true;
          QV_TRY(env_.WriteClaudeCatalog(opts));
        }
        return std::string();
      }
      ClaudeSelection sel = resolveClaudeSelection(&catalog, prefs.claudeMode, prefs.claudeModel);
      std::string notice;
      if (sel.fallback) {
        // Forgetting a choice the catalog no longer offers is best effort: the
        // next load falls back the same way.
        if (savePrefs) (void)saveModelPrefs(home, ModelPrefs{"native", "", prefs.codexModel});
        // The notice names the replacement, so there is none when no model could be chosen.
        if (!sel.main.empty()) notice = claudeFallbackNotice(sel.requested, sel.main);
      }
      core::ClaudeOpts opts;
      opts.Origin = origin_;
      opts.Secret = key;
      opts.Model = sel.main;
      opts.SonnetModel = sel.sonnet;
      opts.OpusModel = sel.opus;
      opts.HaikuModel = sel.haiku;
      opts.ManagedAliases = true;
      // A failure returns here, before the catalog is marked with a mode and model that were never
      // written.
      QV_TRY(env_.WriteClaudeCatalog(opts));
      catalog.claudeMode = sel.mode;
      catalog.activeModel = sel.main;
      // A copy, so the desktop app gets the selected model as its default while the catalog that
      // callers store keeps the service's own default.
      DesktopCatalogPayload forGUI = catalog;
      if (!sel.main.empty()) forGUI.defaultModel = sel.main;
      // As above: the gateway's failure does not undo the settings written.
      (void)env_.WriteGUICatalog(agent, origin_, key, &forGUI);
      return notice;
    }
    case core::Agent::Codex: {
      core::CodexOpts opts;
      opts.Origin = origin_;
      opts.Secret = key;
      // SHELL as the environment has it; an empty value picks ~/.bashrc.
      opts.Shell = machine_.shell;
      if (!usable) {
        opts.RemoveCatalog = true;
        QV_TRY(env_.WriteCodexCatalog(opts));
        return std::string();
      }
      std::string model = catalog.defaultModel;
      std::string choice(qv::trimSpace(prefs.codexModel));
      std::string notice;
      if (!choice.empty()) {
        // With a default of "b", a saved "a" that is listed gives "a"; one that is not gives "b"
        // and a notice. If the default is empty too, the model stays empty and no notice is made.
        if (catalogContainsModel(&catalog, choice)) {
          model = choice;
        } else {
          // Best effort, as for Claude: the next load falls back the same way.
          if (savePrefs)
            (void)saveModelPrefs(home, ModelPrefs{prefs.claudeMode, prefs.claudeModel, ""});
          if (!catalog.defaultModel.empty())
            notice = codexFallbackNotice(choice, catalog.defaultModel);
        }
      }
      for (const auto& m : catalog.models) {
        opts.Catalog.push_back(
            core::CatalogModel{m.id, m.displayName, m.vendor, m.contextWindow, m.visibility});
        opts.KnownModels.push_back(m.id);
      }
      opts.Model = model;
      opts.ExplicitModel = !choice.empty();
      QV_TRY(env_.WriteCodexCatalog(opts));
      // Read back after the write, because the file decides which model is active. A configured
      // model the catalog does not list gives way to the one requested above.
      std::string configured = configuredCodexModel(paths_);
      catalog.activeModel =
          !configured.empty() && catalogContainsModel(&catalog, configured) ? configured : model;
      return notice;
    }
  }
  return std::string();
}

Result<std::string> ModelCatalogs::writeDesktopCatalog(core::Agent agent, const std::string& key,
                                                       DesktopCatalogPayload& catalog) {
  return writeDesktopCatalogWithPrefs(agent, key, catalog, true, loadModelPrefs(paths_.Home));
}

// Fetches between two connection steps, then checks, writes and stores in the second one, so no
// other step can change the key between the check and the write. A stale read ends with an empty
// notice, even if its fetch failed.
Result<std::string> ModelCatalogs::loadReservedDesktopCatalogWithNotice(
    const DesktopRead& read, bool force, const std::string& wantedKey) {
  DesktopRead r = reads_.beginDesktopRead(read, wantedKey);
  std::optional<DesktopCatalogPayload> fetched;
  std::optional<Error> fetchError;
  if (!r.secret.empty()) {
    auto got = fetchDesktopCatalog(serviceHttp(env_), origin_, r.secret);
    if (got) {
      fetched = std::move(*got);
      const std::string& home = paths_.Home;
      // The agent is set here: beginDesktopRead fills in a key only together with an agent.
      decorateCatalogWithPrefs(paths_, *r.agent, *fetched, loadModelPrefs(home));
    } else {
      fetchError = got.error();
    }
  }

  return connection_.runStep([&]() -> Result<std::string> {
    CatalogReadResult applied = account_.applyCatalogRead(r, force, reads_.currentKey(r.agent),
                                                          fetched, fetchError.has_value());
    // A catalog read always names its agent; one without is never stored.
    if (!applied.current || !r.agent) return std::string();

    std::string notice;
    // Only a forced load touches the agent's configuration; an ordinary one just refreshes the
    // catalog held in the account.
    if (!fetchError && force && applied.chosen) {
      if (auto n = writeDesktopCatalog(*r.agent, r.secret, *applied.chosen)) notice = *n;
    }
    // Comes after the write, which fills in the active model, and the move gives the catalog away.
    // A forced result is stored even when a newer read has been reserved; an unforced one must be
    // the latest.
    if (!fetchError && (applied.latest || (force && applied.chosen)))
      account_.storeCatalog(*r.agent, std::move(applied.chosen));
    if (fetchError) return fail(*fetchError);
    return notice;
  });
}

// Goes from settings to preferences to the account and stops at the first failure, so a choice is
// never remembered or shown before the settings carry it. If saving the preferences fails, the
// settings stay written and the account keeps its earlier catalog.
Status ModelCatalogs::storeChosenCatalog(core::Agent agent, const std::string& key,
                                         DesktopCatalogPayload catalog, const ModelPrefs& prefs) {
  return connection_.runStep([&]() -> Status {
    if (!writeDesktopCatalogWithPrefs(agent, key, catalog, false, prefs))
      return fail("没能写入本地配置文件，默认模型未切换，请检查文件权限后再试");
    if (!saveModelPrefs(paths_.Home, prefs))
      return fail("本地配置已写入，但没能保存偏好记录，请稍后再试");
    account_.storeCatalog(agent, std::move(catalog));
    return ok();
  });
}

// The key passed is the one wanted: if another is configured by the time the read begins, nothing
// is fetched and the result is still ok. A fallback notice is dropped.
Status ModelCatalogs::loadDesktopCatalog(core::Agent agent, const std::string& key, bool force) {
  DesktopRead read = account_.reserveRead(agent, false);
  QV_TRY(loadReservedDesktopCatalogWithNotice(read, force, key));
  return ok();
}

void ModelCatalogs::syncDesktopCatalog(core::Agent agent, const std::string& key) {
  // The background sync has no one to tell; the next load tries again.
  (void)syncDesktopCatalogWithNotice(agent, key);
}

// Forced, so the fetched catalog also reaches the agent's configuration. A failed load gives an
// empty string, which the caller cannot tell from having no notice.
std::string ModelCatalogs::syncDesktopCatalogWithNotice(core::Agent agent, const std::string& key) {
  DesktopRead read = account_.reserveRead(agent, false);
  auto notice = loadReservedDesktopCatalogWithNotice(read, true, key);
  return notice ? *notice : std::string();
}

void ModelCatalogs::reloadOtherCatalogs(core::Agent except) {
  for (core::Agent agent : core::kAllAgents) {
    if (agent == except) continue;
    auto [key, found] = env_.Configured(agent, origin_);
    if (!found || key.empty()) continue;
    // Fills gaps only: a catalog already held is not fetched again, no configuration is rewritten,
    // and one agent's failure does not stop the next.
    if (!account_.hasCatalog(agent)) (void)loadDesktopCatalog(agent, key, /*force=*/false);
  }
}

// Asks the service for the new tier with the agent's configured key and returns the label it
// answers with. Blank input and an agent without a key are turned away before any request.
Result<std::string> ModelCatalogs::switchTier(core::Agent agent, const std::string& tierText) {
  const std::string tier(qv::trimSpace(tierText));
  if (tier.empty()) return fail("请选择有效的助手和线路");
  auto [key, found] = env_.Configured(agent, origin_);
  if (!found || qv::trimSpace(key).empty())
    return fail("请先接上 " + std::string(core::agentName(agent)) + " 再切换线路");
  QV_ASSIGN_OR_RETURN(std::string label, requestTierSwitch(serviceHttp(env_), origin_, key, tier));
  // Done only once the service has accepted, so a refused switch leaves the account as it was.
  // Moving the epoch makes reads begun under the old tier stale, although the key is still the
  // same.
  connection_.runStep([&] { account_.invalidate(); });
  return label;
}

}  // namespace qv::runtime
