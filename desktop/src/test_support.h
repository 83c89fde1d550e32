// Small pieces the shell's tests share.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "event_sink.h"

namespace qv::desktop::test_support {

// A folder of its own under /tmp for one test, removed with what it holds.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& prefix = "qv-desktop") {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    path = ::mkdtemp(name.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// unit written n times over.
inline std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Events that no test looks at.
class NullSink : public EventSink {
 public:
  void emit(const std::string&, nlohmann::json) override {}
};

}  // namespace qv::desktop::test_support
