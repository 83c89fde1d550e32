// Internal pieces of the configuration writers, shared by their source files
// and reached by the tests. Not for callers outside the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "base/strings.h"
#include "core/core.h"
#include "core/primitives.h"
#include "core/pyjson.h"

namespace qv::core {

// Marker lines of the blocks the writers own.
inline constexpr char kProviderStart[] = "# quorvantix-provider-start";
inline constexpr char kProviderEnd[] = "# quorvantix-provider-end";
inline constexpr char kConnectionStart[] = "# quorvantix-connection-start";
inline constexpr char kConnectionEnd[] = "# quorvantix-connection-end";
inline constexpr char kDefaultCodexModel[] = "gpt-5.6-sol";

// dropBlock for the provider block of config.toml. Codex's own commands
// (codex mcp add) append a new table after the last one, which is ours, so
// inside the block a table header other than [model_providers.quorvantix]
// starts the user's lines again: they are kept, and only the end marker
// line after them is dropped.
std::vector<std::string> dropProviderBlock(const std::vector<std::string>& lines);

// For each line of a TOML text split by splitLines: true when the line starts
// outside a multi-line string or a multi-line array, so that it is a line of
// its own (a key, a table header, a comment or blank) and not the inside of a
// value. Only such lines are matched by the key and header patterns.
std::vector<bool> codeLines(const std::vector<std::string>& lines);

// A UTF-8 byte-order mark, which JSON allows at the start of a file.
inline constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Splits a leading byte-order mark off the text; true when there was one. It
// is written back in front of the new text, so the file keeps its form.
bool takeBOM(std::string& text);

// Claude Code: removes the managed keys (the connection's and the neutralised
// variables') from settings.json (Clear) and
// puts back the apiKeyHelper kept in the record helperRecord. The record goes
// once its value is back, or the file is missing or blank; it stays when the
// file cannot be read or is no object, so that a later clearing puts it back.
Status clearClaude(const std::string& path, const std::string& helperRecord);

// The part of clearClaude that takes the engine's members out of the parsed
// top-level object of settings.json (an env left empty goes too); true when
// anything was taken out. Restore also runs it on the user's backup copy to
// learn which of the user's own members the engine's write had covered.
bool clearClaudeKeys(jsonObject& top);

// Codex rendering. The provider block carries secret (checked by the caller)
// as its bearer token.
std::string renderCodexConfigWithCatalog(std::string_view text, std::string_view baseURL,
                                         std::string_view secret, std::string_view model,
                                         std::string_view catalogPath, bool removeCatalog);
std::vector<std::string> insertModel(std::vector<std::string> lines, std::string_view model);
std::string extractCodexModel(std::string_view text);
std::string tomlQuote(std::string_view text);
using qv::shellQuote;
std::string renderRC(std::string_view text);
// The codex-catalog.json text for the models (ids already checked).
std::string renderCodexCatalog(const std::vector<CatalogModel>& models);

// Clearing. stripMarkedText is stripMarkedFile's change of the text: the
// cleared text, or nothing when the text holds none of our marks.
std::optional<std::string> stripMarkedText(std::string_view content, std::string_view start,
                                           std::string_view end, bool codexMode);
Status stripMarkedFile(const Paths& paths, const std::string& path, std::string_view start,
                       std::string_view end, bool codexMode);
bool hasOurMarks(std::string_view text, std::string_view start, bool codexMode);
Status removeIfLeftEmpty(const std::string& path);

}  // namespace qv::core
