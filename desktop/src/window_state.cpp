#include "window_state.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/files.h"

namespace qv::desktop {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kMaxSide = 16384;

// The file's object; a file that is missing, cannot be read or holds
// anything else counts as empty.
json readStates(const std::string& path) {
  const auto text = readFileText(path);
  if (!text) return json::object();
  json value = json::parse(*text, nullptr, false);
  return value.is_object() ? value : json::object();
}

}  // namespace

WindowState loadWindowState(const std::string& path, const std::string& label,
                            const WindowState& fallback, int minWidth, int minHeight) {
  WindowState out = fallback;
  json all = readStates(path);
  auto it = all.find(label);
  if (it != all.end() && it->is_object()) {
    const json& w = *it;
    if (w.contains("width") && w["width"].is_number_integer() && w.contains("height") &&
        w["height"].is_number_integer()) {
      out.width =
          static_cast<int>(std::clamp<long long>(w["width"].get<long long>(), minWidth, kMaxSide));
      out.height = static_cast<int>(
          std::clamp<long long>(w["height"].get<long long>(), minHeight, kMaxSide));
    }
    if (w.contains("maximized") && w["maximized"].is_boolean())
      out.maximized = w["maximized"].get<bool>();
    if (w.contains("fullscreen") && w["fullscreen"].is_boolean())
      out.fullscreen = w["fullscreen"].get<bool>();
    if (w.contains("dark") && w["dark"].is_boolean()) out.dark = w["dark"].get<bool>();
    if (w.contains("followsSystem") && w["followsSystem"].is_boolean())
      out.followsSystem = w["followsSystem"].get<bool>();
  }
  return out;
}

Status saveWindowState(const std::string& path, const std::string& label,
                       const WindowState& state) {
  if (!makeDirs(fs::path(path).parent_path().string(), 0700))
    return fail("window state: cannot create folder");
  json all = readStates(path);
  all[label] = {{"width", state.width},
                {"height", state.height},
                {"maximized", state.maximized},
                {"fullscreen", state.fullscreen}};
  if (state.dark) {
    all[label]["dark"] = *state.dark;
    all[label]["followsSystem"] = state.followsSystem;
  }
  if (!writeFileAtomic(path, all.dump(2) + "\n", 0600)) return fail("window state: cannot write");
  return ok();
}

bool startsDark(const WindowState& saved, bool systemDark) {
  if (saved.dark && !saved.followsSystem) return *saved.dark;
  return systemDark;
}

}  // namespace qv::desktop
