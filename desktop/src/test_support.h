// Small pieces the shell's tests share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "event_sink.h"
#include "testing/test_files.h"

namespace qv::desktop::test_support {

// The shared temporary folder of one test, its path held as a
// std::filesystem::path for the shell's tests, which join paths with "/".
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qv-desktop") : dir_(prefix), path(dir_.path()) {}

 private:
  ::qv::testing::TempDir dir_;

 public:
  const std::filesystem::path path;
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
