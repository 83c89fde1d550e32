// The primitives core.cpp defines for the configuration writers: the line
// patterns, lines and blocks of a text, and the small file steps. Internal
// to the package, like writers.h, which builds on them.
#pragma once

#include <re2/re2.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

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

}  // namespace qv::core
