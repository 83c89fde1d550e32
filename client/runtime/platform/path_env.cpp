#include <cstdlib>
#include <cstring>

#include "base/process.h"
#include "runtime/platform/platform.h"

extern char** environ;

namespace qv::runtime {

namespace {

std::string homeJoin(const std::string& home, std::string_view rel) {
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h + (h == "/" ? "" : "/") + std::string(rel);
}

}  // namespace

const std::string& Platform::enginePath() const { return machine_->path; }

std::vector<std::string> Platform::cliDirs() const {
  const std::string& home = machine_->home;
  std::vector<std::string> dirs;
  if (!home.empty()) dirs.push_back(machine_->toolFolder() + "/bin");
  if (!home.empty()) dirs.push_back(homeJoin(home, ".local/bin"));
  dirs.push_back("/opt/homebrew/bin");
  dirs.push_back("/usr/local/bin");
  if (!home.empty()) dirs.push_back(homeJoin(home, ".npm-global/bin"));
  if (!home.empty()) dirs.push_back(homeJoin(home, ".codex/bin"));
  return dirs;
}

std::string Platform::augmentedPath() const {
  std::vector<std::string> entries;
  if (!machine_->home.empty()) entries.push_back(machine_->toolFolder() + "/bin");
  // The engine's own entries stay as they are, empty ones included.
  for (auto& entry : splitPath(machine_->path)) entries.push_back(std::move(entry));
  std::size_t collected = entries.size();
  for (const auto& dir : cliDirs()) {
    if (dir.empty()) continue;
    bool seen = false;
    for (std::size_t i = 0; i < collected && !seen; ++i) seen = entries[i] == dir;
    if (!seen) entries.push_back(dir);
  }
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ':';
    out += entries[i];
  }
  return out;
}

std::vector<std::string> Platform::cmdEnv(const std::vector<std::string>& extra) const {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("PATH=") || entry.starts_with("Path=") ||
        entry.starts_with("PSModulePath="))
      continue;
    env.emplace_back(entry);
  }
  env.push_back("PATH=" + augmentedPath());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace qv::runtime
