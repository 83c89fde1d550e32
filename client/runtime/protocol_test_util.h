// What the black-box tests of the built engine share: reading the reply to
// one request, and stand-in command-line tools.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "runtime/flow_test_util.h"
#include "testing/engine_harness.h"
#include "testing/test_files.h"

namespace qv::runtime::protocoltest {

using namespace std::chrono_literals;

// The reply line to the request with this id; pushed state lines in between
// are skipped.
inline Json replyTo(qv::testing::EngineProcess& engine, const std::string& id,
                    std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = engine.readLine(5s);
    if (!line) continue;
    auto j = parseJson(*line);
    if (j && jsonString(*j, "id") == id) return *j;
  }
  ADD_FAILURE() << "no reply for id " << id;
  return Json();
}

// The process environment an engine under test inherits: a home of its own,
// no XDG config folder, zsh as the login shell, and the folder of stand-in
// tools first on the PATH. The variables are put back when it goes.
struct EngineEnv {
  qv::testing::TempDir userHome, tools;
  qv::testing::ScopedEnv home{"HOME", userHome.path().c_str()};
  qv::testing::ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
  qv::testing::ScopedEnv shell{"SHELL", "/bin/zsh"};
  qv::testing::ScopedEnv path{"PATH", (tools.path() + ":/usr/bin:/bin").c_str()};
};

// A stand-in command-line tool that answers its version probe.
inline void writeTool(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  flowtest::writeFile(path, "#!/bin/sh\necho \"" + name + " 1.0.0\"\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace qv::runtime::protocoltest
