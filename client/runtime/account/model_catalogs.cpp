// Model catalogs applied to the agents' configuration, the guarded catalog
// load, and the account operations of App that sit on guarded reads (usage)
// or change the account (tier switch).
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "core/core.h"
#include "runtime/app/app.h"
#include "runtime/connection/flow.h"
#include "runtime/platform/machine.h"
#include "runtime/platform/platform.h"
#include "runtime/service/desktop_data.h"
#include "runtime/service/model_prefs.h"

namespace qv::runtime {

namespace {

// The table's catalog writers; a table without one writes nothing and says
// so, as a table without Env.Write refuses a connection.
Status writeClaudeCatalog(const Env& env, const core::ClaudeOpts& opts) {
  if (!env.WriteClaudeCatalog) return fail("connection rejected");
  return env.WriteClaudeCatalog(opts);
}

Status writeCodexCatalog(const Env& env, const core::CodexOpts& opts) {
  if (!env.WriteCodexCatalog) return fail("connection rejected");
  return env.WriteCodexCatalog(opts);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::string> App::writeDesktopCatalogWithPrefs(const std::string& agent,
                                                      const std::string& key,
                                                      DesktopCatalogPayload& catalog,
                                                      bool savePrefs, const ModelPrefs& prefs) {
  const std::string& home = paths.Home;
  const bool usable = catalog.enabled && !catalog.models.empty();

  if (agent == "claude") {
    if (!usable) {
      // The desktop app's gateway is a courtesy on top of Claude Code's own
      // settings; its failure must not stop them.
      if (env.WriteGUICatalog) (void)env.WriteGUICatalog(agent, origin, key, &catalog);
      if (pathExists(paths.ClaudeSettings())) {
        core::ClaudeOpts opts;
        opts.Origin = origin;
        opts.Secret = key;
        opts.ManagedAliases = true;
        QV_TRY(writeClaudeCatalog(env, opts));
      }
      return std::string();
    }
    ClaudeSelection sel = resolveClaudeSelection(&catalog, prefs.claudeMode, prefs.claudeModel);
    std::string notice;
    if (sel.fallback) {
      // Forgetting a choice the catalog no longer offers is best effort: the
      // next load falls back the same way.
      if (savePrefs) (void)saveModelPrefs(home, ModelPrefs{"native", "", prefs.codexModel});
      if (!sel.main.empty()) notice = claudeFallbackNotice(sel.requested, sel.main);
    }
    core::ClaudeOpts opts;
    opts.Origin = origin;
    opts.Secret = key;
    opts.Model = sel.main;
    opts.SonnetModel = sel.sonnet;
    opts.OpusModel = sel.opus;
    opts.HaikuModel = sel.haiku;
    opts.ManagedAliases = true;
    QV_TRY(writeClaudeCatalog(env, opts));
    catalog.claudeMode = sel.mode;
    catalog.activeModel = sel.main;
    DesktopCatalogPayload forGUI = catalog;
    if (!sel.main.empty()) forGUI.defaultModel = sel.main;
    // As above: the gateway's failure does not undo the settings written.
    if (env.WriteGUICatalog) (void)env.WriteGUICatalog(agent, origin, key, &forGUI);
    return notice;
  }

  if (agent == "codex") {
    core::CodexOpts opts;
    opts.Origin = origin;
    opts.Secret = key;
    // SHELL as the environment has it; an empty value picks ~/.bashrc.
    opts.Shell = machine->shell;
    if (!usable) {
      opts.RemoveCatalog = true;
      QV_TRY(writeCodexCatalog(env, opts));
      return std::string();
    }
    std::string model = catalog.defaultModel;
    std::string choice(qv::trimSpace(prefs.codexModel));
    std::string notice;
    if (!choice.empty()) {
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
    QV_TRY(writeCodexCatalog(env, opts));
    std::string configured = configuredCodexModel(home);
    catalog.activeModel =
        !configured.empty() && catalogContainsModel(&catalog, configured) ? configured : model;
    return notice;
  }
  return std::string();
}

Result<std::string> App::writeDesktopCatalog(const std::string& agent, const std::string& key,
                                             DesktopCatalogPayload& catalog) {
  return writeDesktopCatalogWithPrefs(agent, key, catalog, true, loadModelPrefs(paths.Home));
}

Result<std::string> App::loadReservedDesktopCatalogWithNotice(const DesktopRead& read, bool force,
                                                              const std::string& wantedKey) {
  DesktopRead r = beginDesktopRead(read, wantedKey);
  std::optional<DesktopCatalogPayload> fetched;
  std::optional<Error> fetchError;
  if (!r.secret.empty()) {
    auto got = fetchDesktopCatalog(serviceHttp(env), origin, r.secret);
    if (got) {
      fetched = std::move(*got);
      const std::string& home = paths.Home;
      decorateCatalogWithPrefs(home, r.agent, *fetched, loadModelPrefs(home));
    } else {
      fetchError = got.error();
    }
  }

  std::lock_guard cl(connection.connectionMu);
  bool latest = false;
  std::optional<DesktopCatalogPayload> chosen;
  const bool current = applyDesktopRead(r, force, [&](bool isLatest) {
    latest = isLatest;
    if (fetchError) return;
    if (isLatest) {
      chosen = fetched;
      return;
    }
    // A forced load overtaken by a newer one keeps what is stored, so the
    // newer load's content is not replaced by an older answer.
    auto it = account.catalogs.byAgent.find(r.agent);
    if (it != account.catalogs.byAgent.end() && it->second)
      chosen = *it->second;
    else
      chosen = fetched;
  });
  if (!current) return std::string();

  std::string notice;
  if (!fetchError && force && chosen) {
    if (auto n = writeDesktopCatalog(r.agent, r.secret, *chosen)) notice = *n;
  }
  if (!fetchError && (latest || (force && chosen))) {
    std::lock_guard l(account.mu);
    if (chosen)
      account.catalogs.byAgent[r.agent] =
          std::make_shared<const DesktopCatalogPayload>(std::move(*chosen));
    else
      account.catalogs.byAgent.erase(r.agent);
  }
  if (fetchError) return fail(*fetchError);
  return notice;
}

Status App::loadDesktopCatalog(const std::string& agent, const std::string& key, bool force) {
  DesktopRead read = account.reserveRead(agent, false);
  QV_TRY(loadReservedDesktopCatalogWithNotice(read, force, key));
  return ok();
}

void App::syncDesktopCatalog(const std::string& agent, const std::string& key) {
  // The background sync has no one to tell; the next load tries again.
  (void)syncDesktopCatalogWithNotice(agent, key);
}

std::string App::syncDesktopCatalogWithNotice(const std::string& agent, const std::string& key) {
  DesktopRead read = account.reserveRead(agent, false);
  auto notice = loadReservedDesktopCatalogWithNotice(read, true, key);
  return notice ? *notice : std::string();
}

void App::reloadOtherCatalogs(const std::string& except) {
  for (std::string_view a : kAgents) {
    const std::string agent(a);
    if (agent == except || !env.Configured) continue;
    auto [key, found] = env.Configured(agent, origin);
    if (!found || key.empty()) continue;
    bool stored = false;
    {
      std::lock_guard lock(account.mu);
      stored = account.catalogs.byAgent.contains(agent);
    }
    if (!stored) (void)loadDesktopCatalog(agent, key, /*force=*/false);
  }
}

// ---------------------------------------------------------------------------
// Account operations

Status App::fetchReservedUsage(const std::string& range, const DesktopRead& read) {
  DesktopRead r = beginDesktopRead(read, "");
  std::optional<UsageSnapshot> snapshot;
  std::optional<Error> error;
  if (!r.secret.empty()) {
    auto got = fetchUsage(serviceHttp(env), origin, r.secret, range);
    if (got)
      snapshot = std::move(*got);
    else
      error = got.error();
  }
  std::lock_guard cl(connection.connectionMu);
  const bool current = applyDesktopRead(r, false, [&](bool) {
    if (error) return;
    account.usage =
        snapshot ? std::make_shared<const UsageSnapshot>(std::move(*snapshot)) : nullptr;
  });
  if (current && error) return fail(*error);
  return ok();
}

Result<std::string> App::switchTier(const std::string& agent, const std::string& tierText) {
  const std::string tier(qv::trimSpace(tierText));
  if ((agent != "claude" && agent != "codex") || tier.empty())
    return fail("请选择有效的助手和线路");
  auto [key, found] =
      env.Configured ? env.Configured(agent, origin) : std::pair<std::string, bool>{"", false};
  if (!found || qv::trimSpace(key).empty())
    return fail("请先接上 " + agentName(agent) + " 再切换线路");
  QV_ASSIGN_OR_RETURN(std::string label, requestTierSwitch(serviceHttp(env), origin, key, tier));
  {
    std::lock_guard cl(connection.connectionMu);
    account.invalidate();
  }
  return label;
}

}  // namespace qv::runtime
