#include "base/paths.h"

namespace qv {

namespace {

// Whether cleaning would give the path back as it is: no empty part (a
// doubled slash, a trailing slash) but the root's, and no "." or "..".
// Most paths made here are such, and the general case below costs a vector
// and a copy of every part.
bool alreadyClean(std::string_view path) {
  if (path == "/") return true;
  if (path.back() == '/') return false;
  std::size_t start = path.front() == '/' ? 1 : 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  if (alreadyClean(path)) return std::string(path);
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view seg : pathNames(path)) {
    if (seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

bool cleanPathInside(const std::string& base, const std::string& path) {
  if (path == base) return true;
  if (base == "/") return path.front() == '/';
  if (base == ".") return path != ".." && !path.starts_with("../") && !path.starts_with("/");
  return path.starts_with(base + "/");
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string parentFolder(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Result<std::string> relPath(const std::string& base, const std::string& target) {
  const std::string b = cleanPath(base);
  const std::string t = cleanPath(target);
  if (b == t) return std::string(".");
  if (b.starts_with('/') != t.starts_with('/')) {
    return fail("Rel: can't make " + target + " relative to " + base);
  }
  auto bp = pathNames(b == "." ? std::string_view() : std::string_view(b));
  auto tp = pathNames(t == "." ? std::string_view() : std::string_view(t));
  std::size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) ++common;
  for (std::size_t k = common; k < bp.size(); ++k) {
    if (bp[k] == "..") return fail("Rel: can't make " + target + " relative to " + base);
  }
  std::string out;
  for (std::size_t k = common; k < bp.size(); ++k) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (std::size_t k = common; k < tp.size(); ++k) {
    if (!out.empty()) out += '/';
    out += tp[k];
  }
  return out;
}

std::vector<std::string_view> pathParts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    auto next = path.find('/', at);
    if (next == std::string_view::npos) next = path.size();
    parts.push_back(path.substr(at, next - at));
    at = next + 1;
  }
  return parts;
}

std::vector<std::string_view> pathNames(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace qv
