// Small pieces the shell's tests share.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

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

// Events that no test looks at.
class NullSink : public EventSink {
 public:
  void emit(const std::string&, nlohmann::json) override {}
};

}  // namespace qv::desktop::test_support
