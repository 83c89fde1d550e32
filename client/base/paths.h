// Lexical path texts: cleaning, joining, the relative path between two, and
// the parts between the slashes. Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv {

// The path cleaned lexically: doubled slashes, "." parts and a trailing slash
// dropped, ".." taking back the part before it ("a//b/../c/" -> "a/c"); a
// rooted path never climbs above "/". An empty or vanished path is ".".
std::string cleanPath(std::string_view path);

// Whether the clean path lies at or below the clean base, by text alone.
bool cleanPathInside(const std::string& base, const std::string& path);

// a and b joined with one slash and cleaned; an empty side is left out, and
// two empty sides give "".
std::string joinPath(std::string_view a, std::string_view b);

// The folder that holds path, by its text alone: "." when it has no slash,
// "/" for a name right under the root.
std::string parentFolder(const std::string& path);

// The relative path of target from base, lexically, or an error when there
// is none (one absolute and one relative, or base climbing out with "..").
Result<std::string> relPath(const std::string& base, const std::string& target);

// The parts of a path between its slashes, empty ones included: a leading
// slash gives an empty first part, a doubled one an empty part between.
std::vector<std::string_view> pathParts(std::string_view path);

// The non-empty parts of a path between its slashes ("/a//b/" -> a, b).
std::vector<std::string_view> pathNames(std::string_view path);

}  // namespace qv
