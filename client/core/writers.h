// Internal pieces of the configuration writers, shared by their source files
// and reached by the tests. Not for callers outside the package.
#pragma once

#include <re2/re2.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "base/strings.h"
#include "core/core.h"
#include "core/pyjson.h"

namespace qv::core {

// The line patterns, compiled once. "." matches any byte but a line feed (so a
// carriage return too), and "[[:space:]]" is the ASCII blank class. They are
// applied to single lines. Key lines may be indented by spaces and tabs, as
// TOML allows; only lines that start outside a multi-line value are code
// (codeLines).
struct LinePatterns {
  RE2 relayKey;     // ^[A-Za-z0-9._~+/=-]{1,200}$
  RE2 modelName;    // ^[A-Za-z0-9._:-]+$
  RE2 providerKey;  // ^[ \t]*model_provider[[:space:]]*=
  RE2 modelKey;     // ^[ \t]*model[[:space:]]*=
  RE2 catalogKey;   // ^[ \t]*model_catalog_json[[:space:]]*=
  RE2 ourProvider;  // ^[ \t]*model_provider[[:space:]]*=[[:space:]]*"quorvantix"[[:space:]]*$
  RE2 ourModel;     // ^[ \t]*model[[:space:]]*=.*# quorvantix-model$
  RE2 ourCatalog;   // ^[ \t]*model_catalog_json[[:space:]]*=.*# quorvantix-catalog$
  RE2 tableHeader;  // ^[[:space:]]*\[
  RE2 ourTable;     // the header [model_providers.quorvantix], key quoted or bare
  LinePatterns();
};
const LinePatterns& patterns();

// True when the pattern matches somewhere in the line (anchors are in the
// patterns themselves).
bool lineMatches(const RE2& re, std::string_view line);

// Marker lines of the blocks the writers own.
inline constexpr char kProviderStart[] = "# quorvantix-provider-start";
inline constexpr char kProviderEnd[] = "# quorvantix-provider-end";
inline constexpr char kConnectionStart[] = "# quorvantix-connection-start";
inline constexpr char kConnectionEnd[] = "# quorvantix-connection-end";
inline constexpr char kDefaultCodexModel[] = "gpt-5.6-sol";

// Decodes one UTF-8 sequence at s[i]: the code point and its length, or
// (-1, 1) for a byte that does not start a valid, shortest-form sequence.
std::pair<long, std::size_t> decodeUTF8(std::string_view s, std::size_t i);

// stat(2) that follows links; missing is reported through *exists.
Status statPath(const std::string& path, struct stat& st, bool& exists);

// Deletes a file; a missing file is fine.
Status removeFile(const std::string& path);

// Deletes a folder when it is empty; every failure is ignored.
void removeDirIfEmpty(const std::string& dir);

// Text without trailing line feeds, split on line feeds (an empty text gives
// one empty line).
std::vector<std::string> splitLines(std::string_view text);
std::string joinLines(const std::vector<std::string>& lines);
std::string trimTrailingNewlines(std::string s);

// Drops every line from a line equal to start up to and including the next
// line equal to end; everything from start on when no end follows.
std::vector<std::string> dropBlock(const std::vector<std::string>& lines, std::string_view start,
                                   std::string_view end);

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
