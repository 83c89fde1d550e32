// Codex: three top-level lines and a marked provider block in config.toml,
// the model catalog file, codex.env with the key, and the rc block that loads
// codex.env into every new shell. The provider block carries the key itself
// as the provider's bearer token, so config.toml is private (0600): Codex
// started by an editor, a task runner or `sh -c` reads no shell start-up
// file, and a provider that names an environment variable for its key fails
// there, however the variable is exported.
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>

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

std::string providerBlock(std::string_view baseURL, std::string_view secret) {
  std::string b;
  b += kProviderStart;
  b += "\n[model_providers.quorvantix]\nname = \"Quorvantix\"\nbase_url = \"";
  b += baseURL;
  // No env_key beside it: Codex reads a named variable first and fails when
  // the variable is missing, whatever token the provider also has.
  b += "\"\nexperimental_bearer_token = ";
  b += tomlQuote(secret);
  b += "\nwire_api = \"responses\"\n";
  b += kProviderEnd;
  b += '\n';
  return b;
}

std::string rcBlock() {
  std::string b;
  b += kConnectionStart;
  b += '\n';
  b += kCodexEnvLoader;
  b += '\n';
  b += kConnectionEnd;
  b += '\n';
  return b;
}

std::size_t firstTable(const std::vector<std::string>& lines, const std::vector<bool>& code) {
  const auto& p = patterns();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (code[i] && lineMatches(p.tableHeader, lines[i])) return i;
  }
  return lines.size();
}

// Drops a [model_providers.quorvantix] table the user wrote by hand: its
// header and its lines up to the next table, keeping the blank and comment
// lines just above that next table. The backup copy keeps the user's table,
// and our block takes its place, so the provider is defined once.
std::vector<std::string> dropUserProviderTable(std::vector<std::string> lines) {
  const auto& p = patterns();
  for (;;) {
    const std::vector<bool> code = codeLines(lines);
    std::size_t start = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (code[i] && lineMatches(p.ourTable, lines[i])) {
        start = i;
        break;
      }
    }
    if (start == lines.size()) return lines;
    std::size_t end = start + 1;
    while (end < lines.size() && !(code[end] && lineMatches(p.tableHeader, lines[end]))) ++end;
    if (end < lines.size()) {
      while (end > start + 1 && code[end - 1]) {
        const std::string t(trimSpace(lines[end - 1]));
        if (!t.empty() && !t.starts_with('#')) break;
        --end;
      }
    }
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(start),
                lines.begin() + static_cast<std::ptrdiff_t>(end));
  }
}

}  // namespace

std::vector<bool> codeLines(const std::vector<std::string>& lines) {
  // The scanner's state at the start of each line: inside a multi-line basic
  // or literal string, or inside brackets of a value (arrays may span lines).
  enum class In { Code, MultiBasic, MultiLiteral };
  In in = In::Code;
  int depth = 0;
  std::vector<bool> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) {
    const bool code = in == In::Code && depth == 0;
    out.push_back(code);
    std::size_t i = 0;
    if (code) {
      // A table header's brackets are not a value's.
      std::size_t first = line.find_first_not_of(" \t");
      if (first != std::string::npos && line[first] == '[') continue;
    }
    const std::size_t n = line.size();
    while (i < n) {
      const char c = line[i];
      if (in == In::MultiBasic) {
        if (c == '\\') {
          i += 2;
        } else if (line.compare(i, 3, "\"\"\"") == 0) {
          // Up to two more quotes belong to the text before the closing three.
          std::size_t run = 0;
          while (i + run < n && line[i + run] == '"') ++run;
          i += run;
          in = In::Code;
        } else {
          ++i;
        }
        continue;
      }
      if (in == In::MultiLiteral) {
        if (line.compare(i, 3, "'''") == 0) {
          std::size_t run = 0;
          while (i + run < n && line[i + run] == '\'') ++run;
          i += run;
          in = In::Code;
        } else {
          ++i;
        }
        continue;
      }
      if (c == '#') break;
      if (line.compare(i, 3, "\"\"\"") == 0) {
        in = In::MultiBasic;
        i += 3;
      } else if (line.compare(i, 3, "'''") == 0) {
        in = In::MultiLiteral;
        i += 3;
      } else if (c == '"') {
        // A one-line basic string; it cannot run past the line.
        ++i;
        while (i < n && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
        ++i;
      } else if (c == '\'') {
        ++i;
        while (i < n && line[i] != '\'') ++i;
        ++i;
      } else {
        if (c == '[' || c == '{') ++depth;
        if ((c == ']' || c == '}') && depth > 0) --depth;
        ++i;
      }
    }
  }
  return out;
}

std::vector<std::string> dropProviderBlock(const std::vector<std::string>& lines) {
  const auto& p = patterns();
  const std::vector<bool> code = codeLines(lines);
  std::vector<std::string> out;
  enum class In { Outside, Ours, Theirs } in = In::Outside;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    if (in == In::Outside && line == kProviderStart) {
      in = In::Ours;
      continue;
    }
    if (in != In::Outside && line == kProviderEnd) {
      in = In::Outside;
      continue;
    }
    if (in == In::Ours && code[k] && lineMatches(p.tableHeader, line) &&
        !lineMatches(p.ourTable, line)) {
      in = In::Theirs;
    }
    if (in != In::Ours) out.push_back(line);
  }
  return out;
}

// A TOML basic string. Besides the backslash and the double quote, control
// characters are escaped too: a path or a value holding a line break would
// otherwise end the string and break the whole file.
std::string tomlQuote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::vector<std::string> insertModel(std::vector<std::string> lines, std::string_view model) {
  const auto& p = patterns();
  const std::vector<bool> code = codeLines(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (code[i] && lineMatches(p.providerKey, lines[i])) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i + 1), markedModelLine(model));
      return lines;
    }
  }
  lines.push_back(markedModelLine(model));
  return lines;
}

std::string extractCodexModel(std::string_view text) {
  const auto& p = patterns();
  const std::vector<std::string> lines = splitLines(text);
  const std::vector<bool> code = codeLines(lines);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    if (!code[k]) continue;
    if (lineMatches(p.tableHeader, line)) return "";
    if (!lineMatches(p.modelKey, line)) continue;
    std::string v(trimSpace(std::string_view(line).substr(line.find('=') + 1)));
    if (auto hash = v.find('#'); hash != std::string::npos)
      v = std::string(trimSpace(std::string_view(v).substr(0, hash)));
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
                                         std::string_view secret, std::string_view model,
                                         std::string_view catalogPath, bool removeCatalog) {
  const auto& p = patterns();
  std::vector<std::string> lines = dropUserProviderTable(dropProviderBlock(splitLines(text)));

  if (!catalogPath.empty() || removeCatalog) {
    const std::vector<bool> code = codeLines(lines);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!(code[i] && lineMatches(p.ourCatalog, lines[i]))) kept.push_back(std::move(lines[i]));
    }
    lines = std::move(kept);
  }

  // Lines are only ever replaced or inserted as whole key lines below, so
  // the code mask stays true for them; it is recomputed after insertions.
  std::vector<bool> code = codeLines(lines);
  std::size_t top = firstTable(lines, code);
  auto keyLine = [&](const RE2& re, std::size_t i) { return code[i] && lineMatches(re, lines[i]); };

  bool provider = false;
  for (std::size_t i = 0; i < top; ++i) {
    if (keyLine(p.providerKey, i)) {
      lines[i] = kOurProviderLine;
      provider = true;
    }
  }
  if (!provider) {
    lines.insert(lines.begin(), kOurProviderLine);
    code.insert(code.begin(), true);
    ++top;
  }

  bool hasModel = false;
  for (std::size_t i = 0; i < top; ++i) {
    if (keyLine(p.modelKey, i)) hasModel = true;
  }
  if (!model.empty()) {
    if (hasModel) {
      for (std::size_t i = 0; i < top; ++i) {
        if (keyLine(p.modelKey, i)) lines[i] = markedModelLine(model);
      }
    } else {
      lines = insertModel(std::move(lines), model);
      code = codeLines(lines);
      ++top;
    }
  } else if (!hasModel) {
    lines = insertModel(std::move(lines), kDefaultCodexModel);
    code = codeLines(lines);
    ++top;
  }

  if (!catalogPath.empty()) {
    std::string catalogLine =
        "model_catalog_json = " + tomlQuote(catalogPath) + " # quorvantix-catalog";
    bool replaced = false;
    for (std::size_t i = 0; i < top; ++i) {
      if (keyLine(p.catalogKey, i)) {
        lines[i] = catalogLine;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      std::size_t after = 0;
      for (std::size_t i = 0; i < top; ++i) {
        if (keyLine(p.modelKey, i) || keyLine(p.providerKey, i)) {
          after = i + 1;
        }
      }
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(after), std::move(catalogLine));
    }
  }

  std::string out = trimTrailingNewlines(joinLines(lines));
  out += "\n\n";
  out += providerBlock(baseURL, secret);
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
    const std::string slug(trimSpace(m.ID));
    std::string display(trimSpace(m.DisplayName));
    if (display.empty()) display = slug;
    const std::string vendor(trimSpace(m.Vendor));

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

namespace {

// Every catalog id, trimmed, must be a model name; checked before anything is
// written.
Status checkCatalogIds(const std::vector<CatalogModel>& models) {
  for (const auto& m : models) {
    const std::string id(trimSpace(m.ID));
    if (id.empty() || !lineMatches(patterns().modelName, id)) return std::unexpected(badInput());
  }
  return ok();
}

}  // namespace

bool parsesAsTOML(const std::string& text) {
  try {
    (void)toml::parse(text);
    return true;
  } catch (const toml::parse_error&) {
    return false;
  }
}

Result<std::string> Paths::WriteCodexCatalog(const std::vector<CatalogModel>& models) const {
  if (models.empty()) return std::string();
  QV_TRY(makeDirs(Dir(), 0700));
  QV_TRY(checkCatalogIds(models));
  const std::string path = CodexCatalog();
  QV_TRY(writeFileAtomic(path, renderCodexCatalog(models), 0600));
  auto back = readText(path);
  if (!back || back->empty()) return std::unexpected(configUnreadable());
  return path;
}

Status Paths::WriteCodex(const CodexOpts& opts) const {
  QV_ASSIGN_OR_RETURN(std::string origin, NormalizeOrigin(opts.Origin));
  QV_TRY(checkSecret(opts.Secret));
  QV_ASSIGN_OR_RETURN(std::string model, checkModel(opts.Model));
  QV_TRY(checkCatalogIds(opts.Catalog));

  // The new config.toml is composed and checked first: a text that would
  // not parse as TOML is never written, and nothing else is touched either.
  const bool useCatalog = !opts.RemoveCatalog && !opts.Catalog.empty();
  const std::string catalogPath = useCatalog ? CodexCatalog() : std::string();
  const std::string config = CodexConfig();
  // The MCP block of config.toml has a writer of its own; both hold the
  // manifest's lock and the file's for their whole read-change-write.
  ManagedFileLock lock(*this, config);
  QV_ASSIGN_OR_RETURN(Manifest m, loadManifest());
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
  const std::string rendered = renderCodexConfigWithCatalog(text, origin + "/v1", opts.Secret,
                                                            model, catalogPath, opts.RemoveCatalog);
  if (!parsesAsTOML(rendered)) return std::unexpected(configUnreadable());

  // Every file of the connection is checked before the first is changed: a
  // locked rc file must not leave config.toml switched to a key no shell
  // loads.
  const std::string rc = RCFor(opts.Shell);
  for (const std::string& f : {config, CodexEnv(), rc}) QV_TRY(checkWritable(*this, f));

  if (opts.RemoveCatalog) {
    // A catalog file left behind is no longer named by config.toml, so it
    // does no harm.
    (void)removeFile(CodexCatalog());
  } else if (useCatalog) {
    QV_TRY(WriteCodexCatalog(opts.Catalog));
  }

  QV_TRY(makeDirs(CodexDir(), 0700));
  QV_TRY(m.backupOnce(config));
  QV_TRY(m.intendWrite(config, rendered));
  QV_TRY(writeFileAtomic(configTarget, rendered, 0600));
  QV_TRY(m.recordWrite(config));

  QV_TRY(makeDirs(Dir(), 0700));
  QV_TRY(writeFileAtomic(CodexEnv(),
                         "export QUORVANTIX_CODEX_KEY=" + shellQuote(opts.Secret) + "\n", 0600));

  QV_TRY(makeDirs(cleanPath(Home), 0700));
  QV_TRY(m.backupOnce(rc));
  const std::string rcTarget = resolveLink(rc);
  struct stat st {};
  bool present = false;
  QV_TRY(statPath(rcTarget, st, present));
  const mode_t mode = present ? (st.st_mode & 07777) : 0644;
  QV_ASSIGN_OR_RETURN(std::string rcText, readText(rcTarget));
  const std::string rcOut = renderRC(rcText);
  QV_TRY(m.intendWrite(rc, rcOut));
  QV_TRY(writeFileAtomic(rcTarget, rcOut, mode));
  QV_TRY(m.recordWrite(rc));
  return m.save();
}

}  // namespace qv::core
