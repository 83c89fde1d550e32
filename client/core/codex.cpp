// Codex: three top-level lines and a marked provider block in config.toml,
// the model catalog file, codex.env with the key, and the rc block that loads
// codex.env into every new shell. The key itself never goes into config.toml.
#include <sys/stat.h>

#include "core/backup.h"
#include "core/core.h"
#include "core/pyjson.h"
#include "core/user_files.h"
#include "core/writers.h"

namespace qv::core {

namespace {

constexpr char kOurProviderLine[] = "model_provider = \"quorvantix\"";

std::string markedModelLine(std::string_view model) {
  std::string line = "model = \"";
  line += model;
  line += "\" # quorvantix-model";
  return line;
}

std::string providerBlock(std::string_view baseURL) {
  std::string b;
  b += kProviderStart;
  b += "\n[model_providers.quorvantix]\nname = \"Quorvantix\"\nbase_url = \"";
  b += baseURL;
  b += "\"\nenv_key = \"QUORVANTIX_CODEX_KEY\"\nwire_api = \"responses\"\n";
  b += kProviderEnd;
  b += '\n';
  return b;
}

std::string rcBlock() {
  std::string b;
  b += kConnectionStart;
  b += "\nif [ -f \"$HOME/.quorvantix/codex.env\" ]; then\n"
       "  . \"$HOME/.quorvantix/codex.env\"\n"
       "fi\n";
  b += kConnectionEnd;
  b += '\n';
  return b;
}

std::size_t firstTable(const std::vector<std::string>& lines) {
  const auto& p = patterns();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lineMatches(p.tableHeader, lines[i])) return i;
  }
  return lines.size();
}

}  // namespace

std::string tomlQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::vector<std::string> insertModel(std::vector<std::string> lines, std::string_view model) {
  const auto& p = patterns();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lineMatches(p.providerKey, lines[i])) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i + 1), markedModelLine(model));
      return lines;
    }
  }
  lines.push_back(markedModelLine(model));
  return lines;
}

std::string extractCodexModel(std::string_view text) {
  const auto& p = patterns();
  for (const auto& line : splitLines(text)) {
    if (lineMatches(p.tableHeader, line)) return "";
    if (!lineMatches(p.modelKey, line)) continue;
    std::string v = trimSpace(std::string_view(line).substr(line.find('=') + 1));
    if (auto hash = v.find('#'); hash != std::string::npos) v = trimSpace(v.substr(0, hash));
    const auto quote = [](char c) { return c == '"' || c == '\''; };
    std::size_t b = 0;
    std::size_t e = v.size();
    while (b < e && quote(v[b])) ++b;
    while (e > b && quote(v[e - 1])) --e;
    v = v.substr(b, e - b);
    if (lineMatches(p.modelName, v)) return v;
  }
  return "";
}

std::string renderCodexConfigWithCatalog(std::string_view text, std::string_view baseURL,
                                         std::string_view model, std::string_view catalogPath,
                                         bool removeCatalog) {
  const auto& p = patterns();
  std::vector<std::string> lines = dropBlock(splitLines(text), kProviderStart, kProviderEnd);

  if (!catalogPath.empty() || removeCatalog) {
    std::erase_if(lines, [&](const std::string& l) { return lineMatches(p.ourCatalog, l); });
  }

  std::size_t top = firstTable(lines);

  bool provider = false;
  for (std::size_t i = 0; i < top; ++i) {
    if (lineMatches(p.providerKey, lines[i])) {
      lines[i] = kOurProviderLine;
      provider = true;
    }
  }
  if (!provider) {
    lines.insert(lines.begin(), kOurProviderLine);
    ++top;
  }

  bool hasModel = false;
  for (std::size_t i = 0; i < top; ++i) {
    if (lineMatches(p.modelKey, lines[i])) hasModel = true;
  }
  if (!model.empty()) {
    if (hasModel) {
      for (std::size_t i = 0; i < top; ++i) {
        if (lineMatches(p.modelKey, lines[i])) lines[i] = markedModelLine(model);
      }
    } else {
      lines = insertModel(std::move(lines), model);
      ++top;
    }
  } else if (!hasModel) {
    lines = insertModel(std::move(lines), kDefaultCodexModel);
    ++top;
  }

  if (!catalogPath.empty()) {
    std::string catalogLine =
        "model_catalog_json = " + tomlQuote(catalogPath) + " # quorvantix-catalog";
    bool replaced = false;
    for (std::size_t i = 0; i < top; ++i) {
      if (lineMatches(p.catalogKey, lines[i])) {
        lines[i] = catalogLine;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      std::size_t after = 0;
      for (std::size_t i = 0; i < top; ++i) {
        if (lineMatches(p.modelKey, lines[i]) || lineMatches(p.providerKey, lines[i])) {
          after = i + 1;
        }
      }
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(after), std::move(catalogLine));
    }
  }

  std::string out = trimTrailingNewlines(joinLines(lines));
  out += "\n\n";
  out += providerBlock(baseURL);
  return out;
}

std::string renderRC(std::string_view text) {
  std::string rest = trimTrailingNewlines(
      joinLines(dropBlock(splitLines(text), kConnectionStart, kConnectionEnd)));
  if (!rest.empty()) rest += "\n\n";
  rest += rcBlock();
  return rest;
}

std::string renderCodexCatalog(const std::vector<CatalogModel>& models) {
  JsonList entries;
  const struct {
    const char* effort;
    const char* description;
  } levels[] = {
      {"low", "Faster responses with lighter reasoning"},
      {"medium", "Balanced speed and reasoning depth"},
      {"high", "Greater reasoning depth for complex tasks"},
  };
  for (std::size_t i = 0; i < models.size(); ++i) {
    const CatalogModel& m = models[i];
    const std::string slug = trimSpace(m.ID);
    std::string display = trimSpace(m.DisplayName);
    if (display.empty()) display = slug;
    const std::string vendor = trimSpace(m.Vendor);

    jsonObject e;
    e.set("slug", JsonValue(slug));
    e.set("display_name", JsonValue(display));
    if (!vendor.empty()) e.set("description", JsonValue(vendor));
    e.set("default_reasoning_level", JsonValue("medium"));
    JsonList lv;
    for (const auto& l : levels) {
      jsonObject o;
      o.set("effort", JsonValue(l.effort));
      o.set("description", JsonValue(l.description));
      lv.emplace_back(std::move(o));
    }
    e.set("supported_reasoning_levels", JsonValue(std::move(lv)));
    e.set("shell_type", JsonValue("unified_exec"));
    e.set("visibility", JsonValue(trimSpace(m.Visibility) == "hide" ? "hide" : "list"));
    e.set("supported_in_api", JsonValue(true));
    e.set("priority", JsonValue(jsonInt(static_cast<long long>(i + 1))));
    e.set("base_instructions", JsonValue("You are a helpful coding assistant."));
    e.set("supports_reasoning_summaries", JsonValue(false));
    e.set("support_verbosity", JsonValue(false));
    jsonObject trunc;
    trunc.set("mode", JsonValue("bytes"));
    trunc.set("limit", JsonValue(jsonInt(10000)));
    e.set("truncation_policy", JsonValue(std::move(trunc)));
    e.set("supports_parallel_tool_calls", JsonValue(true));
    e.set("context_window", JsonValue(jsonInt(m.ContextWindow < 1 ? 128000 : m.ContextWindow)));
    e.set("experimental_supported_tools", JsonValue(JsonList{}));
    entries.emplace_back(std::move(e));
  }
  jsonObject doc;
  doc.set("models", JsonValue(std::move(entries)));
  return dumpJSON(JsonValue(std::move(doc)), JsonEscape::kHTMLSafe);
}

Result<std::string> Paths::WriteCodexCatalog(const std::vector<CatalogModel>& models) const {
  if (models.empty()) return std::string();
  QV_TRY(makeDirs(Dir()));
  for (const auto& m : models) {
    const std::string id = trimSpace(m.ID);
    if (id.empty() || !lineMatches(patterns().modelName, id)) return std::unexpected(badInput());
  }
  const std::string path = CodexCatalog();
  QV_TRY(atomicWrite(path, renderCodexCatalog(models), 0600));
  auto back = readText(path);
  if (!back || back->empty()) return std::unexpected(configUnreadable());
  return path;
}

Status Paths::WriteCodex(const CodexOpts& opts) const {
  QV_ASSIGN_OR_RETURN(std::string origin, NormalizeOrigin(opts.Origin));
  QV_TRY(checkSecret(opts.Secret));
  QV_ASSIGN_OR_RETURN(std::string model, checkModel(opts.Model));

  std::string catalogPath;
  if (opts.RemoveCatalog) {
    (void)removeFile(CodexCatalog());
  } else if (!opts.Catalog.empty()) {
    QV_ASSIGN_OR_RETURN(catalogPath, WriteCodexCatalog(opts.Catalog));
  }

  const std::string config = CodexConfig();
  // The MCP block of config.toml has a writer of its own; both hold the
  // manifest's lock and the file's for their whole read-change-write.
  ManagedFileLock lock(*this, config);
  QV_ASSIGN_OR_RETURN(Manifest m, loadManifest());
  QV_TRY(makeDirs(joinPath(Home, ".codex")));
  QV_TRY(m.backupOnce(config));
  // Linked files are edited where they point, resolved once per write.
  const std::string configTarget = resolveLink(config);
  QV_ASSIGN_OR_RETURN(std::string text, readText(configTarget));

  if (!opts.ExplicitModel && !opts.KnownModels.empty()) {
    const std::string own = extractCodexModel(text);
    if (!own.empty()) {
      for (const auto& k : opts.KnownModels) {
        if (k == own) {
          model.clear();
          break;
        }
      }
    }
  }

  QV_TRY(atomicWrite(
      configTarget,
      renderCodexConfigWithCatalog(text, origin + "/v1", model, catalogPath, opts.RemoveCatalog),
      0600));
  QV_TRY(m.recordWrite(config));

  QV_TRY(makeDirs(Dir()));
  QV_TRY(atomicWrite(CodexEnv(), "export QUORVANTIX_CODEX_KEY=" + shellQuote(opts.Secret) + "\n",
                     0600));

  const std::string rc = RCFor(opts.Shell);
  QV_TRY(makeDirs(cleanPath(Home)));
  QV_TRY(m.backupOnce(rc));
  const std::string rcTarget = resolveLink(rc);
  struct stat st {};
  bool present = false;
  QV_TRY(statPath(rcTarget, st, present));
  const mode_t mode = present ? (st.st_mode & 07777) : 0644;
  QV_ASSIGN_OR_RETURN(std::string rcText, readText(rcTarget));
  QV_TRY(atomicWrite(rcTarget, renderRC(rcText), mode));
  QV_TRY(m.recordWrite(rc));
  return m.save();
}

}  // namespace qv::core
