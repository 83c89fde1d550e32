/*
 * Keeps the user's model choice in a small JSON file under the home folder and works out what that
 * choice means for a given catalog. A file that cannot be read or understood gives an empty choice
 * instead of an error. Resolving a Claude choice depends only on the catalog, mode and model id
 * passed in, while the Codex path may also read the user's own config. Decorating a catalog joins
 * the two halves; apart from one compiled pattern, nothing is kept here between calls.
 */
#include "runtime/state/model_prefs.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "core/core.h"

namespace qv::runtime {

namespace {

// Case does not matter, so "Claude-Upper" counts. The size check keeps s[i] in range, and the cast
// is needed because tolower is undefined for negative char values, which bytes of Chinese text can
// be.
bool claudeNamed(std::string_view s) {
  if (s.size() < 6) return false;
  static constexpr std::string_view kPrefix = "claude";
  for (std::size_t i = 0; i < kPrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != kPrefix[i]) return false;
  return true;
}

// Exact id comparison against the catalog's models, as the Claude selection
// uses it (the caller has trimmed the text already).
bool hasModel(const DesktopCatalogPayload* c, std::string_view id) {
  if (!c || id.empty()) return false;
  for (const auto& m : c->models)
    if (m.id == id) return true;
  return false;
}

}  // namespace

std::string modelPrefsPath(const std::string& home) {
  return core::joinPath(home, ".quorvantix/model-prefs.json");
}

std::string encodeModelPrefs(const ModelPrefs& prefs) {
  // ordered_json writes keys in the order they are assigned, so the three lines below fix the
  // file's key order.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!prefs.claudeMode.empty()) j["claude_mode"] = prefs.claudeMode;
  if (!prefs.claudeModel.empty()) j["claude_model"] = prefs.claudeModel;
  if (!prefs.codexModel.empty()) j["codex_model"] = prefs.codexModel;
  return j.dump(2) + "\n";
}

ModelPrefs decodeModelPrefs(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  ModelPrefs p;
  struct Key {
    const char* name;
    std::string* field;
  };
  for (const Key& k : {Key{"claude_mode", &p.claudeMode}, Key{"claude_model", &p.claudeModel},
                       Key{"codex_model", &p.codexModel}}) {
    auto it = j.find(k.name);
    if (it == j.end() || it->is_null()) continue;
    // One wrong type also drops the fields already filled: a valid claude_mode followed by a
    // codex_model of 7 gives an empty choice.
    if (!it->is_string()) return {};
    *k.field = it->get<std::string>();
  }
  return p;
}

ModelPrefs loadModelPrefs(const std::string& home) {
  auto text = core::readText(modelPrefsPath(home));
  if (!text) return {};
  return decodeModelPrefs(*text);
}

Status saveModelPrefs(const std::string& home, const ModelPrefs& prefs) {
  const std::string dir = core::joinPath(home, ".quorvantix");
  QV_TRY(makeDirs(dir, 0700));
  // The engine's own folder is kept private whatever mode it had.
  (void)::chmod(dir.c_str(), 0700);
  return writeFileAtomic(modelPrefsPath(home), encodeModelPrefs(prefs), 0600);
}

void clearModelPrefs(const std::string& home) { (void)::unlink(modelPrefsPath(home).c_str()); }

bool catalogContainsModel(const DesktopCatalogPayload* catalog, std::string_view id) {
  if (!catalog || qv::trimSpace(id).empty()) return false;
  for (const auto& m : catalog->models)
    if (m.id == id) return true;
  return false;
}

ClaudeSelection resolveClaudeSelection(const DesktopCatalogPayload* c, std::string_view mode,
                                       std::string_view claudeModel) {
  const bool cnMode = mode == "cn";

  // The line's own values.
  std::string S, O, H, P;
  if (c) {
    if (c->claudeSlots) {
      S = trimmed(c->claudeSlots->sonnet);
      O = trimmed(c->claudeSlots->opus);
      H = trimmed(c->claudeSlots->haiku);
    }
    // The main model P is tried in three steps: the default if models lists it, the primary slot
    // as it stands, then the first model. With default "gone" and primary "claude-primary", P
    // becomes "claude-primary" without a lookup in models.
    std::string def = trimmed(c->defaultModel);
    if (!def.empty() && hasModel(c, def))
      P = def;
    else if (c->claudeSlots)
      P = trimmed(c->claudeSlots->primary);
    if (P.empty() && !c->models.empty()) P = trimmed(c->models.front().id);
  }
  if (S.empty()) S = P;
  if (O.empty()) O = P;
  if (H.empty()) H = P;

  // Only main takes the argument; the aliases keep the line's slots, so choosing one model does
  // not move the others.
  auto native = [&](std::string main) {
    ClaudeSelection s;
    s.mode = "native";
    s.main = std::move(main);
    s.sonnet = S;
    s.opus = O;
    s.haiku = H;
    return s;
  };
  auto domestic = [](const std::string& model) {
    ClaudeSelection s;
    s.mode = "cn";
    s.main = s.sonnet = s.opus = s.haiku = model;
    return s;
  };

  std::string R = trimmed(claudeModel);
  // The alternative picked here still has to pass the models check below; one that models does not
  // list ends as a fallback.
  if (cnMode && R.empty() && c && !c->cnAlternatives.empty())
    R = trimmed(c->cnAlternatives.front().id);

  // A null catalog also lands here with a non-empty R, since it holds no model. Past this block a
  // non-empty R means c is not null, which the loops below rely on.
  if (!R.empty() && !hasModel(c, R)) {
    ClaudeSelection s = (P.empty() || claudeNamed(P)) ? native(P) : domestic(P);
    s.fallback = true;
    s.requested = R;
    return s;
  }
  if (!R.empty()) {
    bool isDomestic = cnMode;
    for (const auto& alt : c->cnAlternatives)
      if (alt.id == R) isDomestic = true;
    for (const auto& m : c->models)
      if (m.id == R && m.isCnAlternative) isDomestic = true;
    if (!isDomestic && claudeNamed(R)) return native(R);
    return domestic(R);
  }
  // R is empty here, so cn mode found no alternative to take. requested gets a fixed label because
  // there is no model id to name.
  if (cnMode) {
    ClaudeSelection s = native(P);
    s.fallback = true;
    s.requested = "国产平替";
    return s;
  }
  if (P.empty() || claudeNamed(P)) return native(P);
  return domestic(P);
}

std::string configuredCodexModel(const core::Paths& paths) {
  auto text = core::readText(paths.CodexConfig());
  if (!text) return {};
  static const RE2 kModelLine(R"re(^\s*model\s*=\s*"([^"]+)")re");
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    std::string value;
    if (RE2::PartialMatch(line, kModelLine, &value)) return trimmed(value);
  }
  return {};
}

void decorateCatalogWithPrefs(const core::Paths& paths, core::Agent agent,
                              DesktopCatalogPayload& catalog, const ModelPrefs& prefs) {
  switch (agent) {
    case core::Agent::Claude: {
      // Only mode and main are carried over; the selection's fallback and requested values are
      // dropped here.
      ClaudeSelection sel = resolveClaudeSelection(&catalog, prefs.claudeMode, prefs.claudeModel);
      catalog.claudeMode = sel.mode;
      catalog.activeModel = sel.main;
      return;
    }
    case core::Agent::Codex: {
      if (!prefs.codexModel.empty() && catalogContainsModel(&catalog, prefs.codexModel)) {
        catalog.activeModel = prefs.codexModel;
        return;
      }
      // The config file is read only when the stored choice is empty or not offered by this
      // catalog.
      std::string configured = configuredCodexModel(paths);
      if (!configured.empty() && catalogContainsModel(&catalog, configured))
        catalog.activeModel = configured;
      else
        catalog.activeModel = catalog.defaultModel;
      return;
    }
  }
}

std::string claudeFallbackNotice(std::string_view requested, std::string_view main) {
  return "原选模型（" + std::string(requested) + "）在当前线路不可用，已自动切回本档最新原版 " +
         std::string(main) + "。";
}

std::string codexFallbackNotice(std::string_view chosen, std::string_view defaultModel) {
  return "原选模型（" + std::string(chosen) + "）在当前线路不可用，已自动切回本档最新主力 " +
         std::string(defaultModel) + "。";
}

}  // namespace qv::runtime
