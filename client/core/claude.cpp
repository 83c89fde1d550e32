// Claude Code's settings.json: the engine owns a handful of keys of its env
// object and nothing else in the file.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core/backup.h"
#include "core/core.h"
#include "core/pyjson.h"
#include "core/user_files.h"
#include "core/writers.h"

namespace qv::core {

namespace {

// The keys the engine manages, in the order clearing removes them.
constexpr const char* kManagedClaudeKeys[] = {
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
    "DISABLE_TELEMETRY",
    "DISABLE_ERROR_REPORTING",
};

// Variables of Claude Code's own that, exported in the user's shell, would
// win over the connection: the switches that send every request to a cloud
// vendor instead of the relay, a header of the user's added to each request,
// and credentials of the user's (an OAuth token, a client certificate for
// mutual TLS) that would reach the relay beside the relay key. Claude Code
// takes the env object of settings.json over the environment it was started
// in, and takes an empty value as unset, so each is written empty while
// connected. The vendors' own base URLs and keys only matter once a switch is
// on, and proxies and CA files are the user's network, so they stay.
constexpr const char* kNeutralisedClaudeVars[] = {
    "CLAUDE_CODE_USE_BEDROCK",  "CLAUDE_CODE_USE_VERTEX",  "CLAUDE_CODE_USE_FOUNDRY",
    "ANTHROPIC_CUSTOM_HEADERS", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_CLIENT_CERT",
    "CLAUDE_CODE_CLIENT_KEY",
};

// The top-level member of settings.json that names a command printing an API
// key. Claude Code sends that key beside the relay key, so while connected
// the member is kept in a record of the engine's own instead.
constexpr char kKeyHelper[] = "apiKeyHelper";

// The record of a user's key helper: its place among the top-level members
// and its value.
struct KeptKeyHelper {
  std::size_t position = 0;
  JsonValue value;
};

std::string renderKeyHelperRecord(std::size_t position, const JsonValue& value) {
  std::string out = "{\"position\":" + std::to_string(position) + ",\"value\":";
  writeCompact(out, value);
  out += "}\n";
  return out;
}

// The record, or nothing when there is none. A record that does not parse
// (damaged by hand) holds nothing that could be put back and counts as none.
Result<std::optional<KeptKeyHelper>> readKeyHelperRecord(const std::string& path) {
  QV_ASSIGN_OR_RETURN(auto text, readFile(path));
  if (!text) return std::optional<KeptKeyHelper>();
  auto doc = parseJSON(*text);
  if (!doc || !doc->isObject()) return std::optional<KeptKeyHelper>();
  const JsonValue* position = doc->object().get("position");
  const JsonValue* value = doc->object().get("value");
  if (value == nullptr) return std::optional<KeptKeyHelper>();
  KeptKeyHelper kept{.value = *value};
  if (position != nullptr) {
    if (const auto* n = std::get_if<JsonNumber>(&position->v)) {
      kept.position = static_cast<std::size_t>(std::strtoull(n->literal.c_str(), nullptr, 10));
    }
  }
  return std::optional<KeptKeyHelper>(std::move(kept));
}

}  // namespace

bool Paths::ClaudeKeyHelperSetAside() const {
  struct stat st {};
  return ::lstat(ClaudeKeyHelper().c_str(), &st) == 0;
}

Status Paths::WriteClaude(const ClaudeOpts& opts) const {
  QV_ASSIGN_OR_RETURN(std::string origin, NormalizeOrigin(opts.Origin));
  QV_TRY(checkSecret(opts.Secret));
  QV_ASSIGN_OR_RETURN(std::string model, checkModel(opts.Model));
  QV_ASSIGN_OR_RETURN(std::string sonnet, checkModel(opts.SonnetModel));
  QV_ASSIGN_OR_RETURN(std::string opus, checkModel(opts.OpusModel));
  QV_ASSIGN_OR_RETURN(std::string haiku, checkModel(opts.HaikuModel));
  const bool aliases = !sonnet.empty() || !opus.empty() || !haiku.empty();
  if (opts.ManagedAliases && aliases && model.empty()) {
    return std::unexpected(
        Error(std::string(ErrBadInput.name) + ": managed Claude aliases require ClaudeOpts.Model",
              &ErrBadInput));
  }

  const std::string path = ClaudeSettings();
  QV_TRY(makeDirs(ClaudeDir(), 0700));
  ManagedFileLock lock(*this, path);
  QV_TRY(checkWritable(*this, path));
  QV_ASSIGN_OR_RETURN(Manifest m, loadManifest());
  QV_TRY(m.backupOnce(path));

  // A linked settings.json is edited where it points, so the link survives.
  const std::string target = resolveLink(path);
  QV_ASSIGN_OR_RETURN(std::string text, readText(target));
  const bool bom = takeBOM(text);
  JsonValue doc = newObject();
  if (!text.empty()) {
    auto parsed = parseJSON(text);
    if (!parsed || !parsed->isObject()) return std::unexpected(configUnreadable());
    doc = std::move(*parsed);
  }
  jsonObject& top = doc.object();

  // The record is written before the file, so that a kill in between leaves
  // the helper in one of the two places.
  const auto& names = top.keys();
  if (auto at = std::find(names.begin(), names.end(), kKeyHelper); at != names.end()) {
    QV_TRY(makeDirs(Dir(), 0700));
    QV_TRY(writeFileAtomic(
        ClaudeKeyHelper(),
        renderKeyHelperRecord(static_cast<std::size_t>(at - names.begin()), *top.get(kKeyHelper)),
        0600));
    top.del(kKeyHelper);
  }

  jsonObject env;
  if (const JsonValue* cur = top.get("env"); cur != nullptr && cur->isObject()) {
    env = cur->object();
  }
  env.set("ANTHROPIC_BASE_URL", JsonValue(origin));
  env.set("ANTHROPIC_AUTH_TOKEN", JsonValue(opts.Secret));
  // Claude Code takes the env object over the environment it was started
  // in: an empty key here keeps an ANTHROPIC_API_KEY of the user's shell from
  // going to the relay beside the relay key.
  env.set("ANTHROPIC_API_KEY", JsonValue(""));
  env.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", JsonValue("1"));
  env.set("DISABLE_TELEMETRY", JsonValue("1"));
  env.set("DISABLE_ERROR_REPORTING", JsonValue("1"));
  for (const char* k : kNeutralisedClaudeVars) env.set(k, JsonValue(""));

  if (opts.ManagedAliases || aliases || !model.empty()) {
    const std::pair<const char*, const std::string*> models[] = {
        {"ANTHROPIC_MODEL", &model},
        {"ANTHROPIC_DEFAULT_SONNET_MODEL", &sonnet},
        {"ANTHROPIC_DEFAULT_OPUS_MODEL", &opus},
        {"ANTHROPIC_DEFAULT_HAIKU_MODEL", &haiku},
    };
    for (const auto& [k, v] : models) {
      if (!v->empty()) {
        env.set(k, JsonValue(*v));
      } else if (opts.ManagedAliases) {
        env.del(k);
      }
    }
  }
  top.set("env", JsonValue(std::move(env)));

  const std::string out = (bom ? std::string(kBOM) : std::string()) + dumpJSON(doc);
  QV_TRY(m.intendWrite(path, out));
  QV_TRY(writeFileAtomic(target, out, 0600));
  QV_TRY(m.recordWrite(path));
  return m.save();
}

bool takeBOM(std::string& text) {
  if (!text.starts_with(kBOM)) return false;
  text.erase(0, kBOM.size());
  return true;
}

bool clearClaudeKeys(jsonObject& top) {
  JsonValue* env = top.get("env");
  if (env == nullptr || !env->isObject()) return false;
  bool ours = false;
  auto take = [&](const char* k) {
    if (env->object().get(k) == nullptr) return;
    ours = true;
    env->object().del(k);
  };
  for (const char* k : kManagedClaudeKeys) take(k);
  for (const char* k : kNeutralisedClaudeVars) take(k);
  if (ours && env->object().len() == 0) top.del("env");
  return ours;
}

Status clearClaude(const std::string& path, const std::string& helperRecord) {
  const std::string target = resolveLink(path);
  struct stat st {};
  bool present = false;
  QV_TRY(statPath(target, st, present));
  // A settings.json the user removed or emptied took the helper with it.
  if (!present) return removeFile(helperRecord);
  if (!S_ISREG(st.st_mode)) return ok();
  auto text = readText(target);
  if (!text) return std::unexpected(configUnreadable());
  const bool bom = takeBOM(*text);
  if (trimSpace(*text).empty()) return removeFile(helperRecord);
  auto doc = parseJSON(*text);
  if (!doc) return std::unexpected(configUnreadable());
  if (!doc->isObject()) return ok();
  QV_ASSIGN_OR_RETURN(auto helper, readKeyHelperRecord(helperRecord));
  jsonObject& top = doc->object();
  bool changed = clearClaudeKeys(top);
  // A helper the user set again while connected is the one they want now.
  if (helper && top.get(kKeyHelper) == nullptr) {
    top.insert(helper->position, kKeyHelper, std::move(helper->value));
    changed = true;
  }
  // A file that holds none of our keys (a home never connected, or a kill
  // before the first write) is the user's own: its bytes stay as they are,
  // instead of coming back in our layout.
  if (changed) {
    mode_t mode = st.st_mode & 07777;
    if (mode == 0) mode = 0600;
    QV_TRY(
        writeFileAtomic(target, (bom ? std::string(kBOM) : std::string()) + dumpJSON(*doc), mode));
  }
  return removeFile(helperRecord);
}

}  // namespace qv::core
