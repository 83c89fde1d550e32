#include "window_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace qv::desktop {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kMaxSide = 16384;

json readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::object();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json value = json::parse(text, nullptr, false);
  return value.is_object() ? value : json::object();
}

}  // namespace

WindowState loadWindowState(const std::string& path, const std::string& label,
                            const WindowState& fallback, int minWidth, int minHeight) {
  WindowState out = fallback;
  json all = readFile(path);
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
  }
  return out;
}

Status saveWindowState(const std::string& path, const std::string& label,
                       const WindowState& state) {
  std::error_code ec;
  fs::path target(path);
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("window state: cannot create folder");
  json all = readFile(path);
  all[label] = {{"width", state.width},
                {"height", state.height},
                {"maximized", state.maximized},
                {"fullscreen", state.fullscreen}};
  const std::string text = all.dump(2) + "\n";

  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail("window state: cannot create temporary file");
  bool written = ::fchmod(fd, 0600) == 0;
  for (std::size_t off = 0; written && off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0)
      written = false;
    else
      off += static_cast<std::size_t>(n);
  }
  written = written && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail("window state: cannot write");
  }
  return ok();
}

}  // namespace qv::desktop
