// What the installer's tests share: the machine as a test lays it out.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "installer/mac_programs.h"
#include "installer/platform.h"
#include "installer/tool_download.h"
#include "installer/tool_manager.h"
#include "testing/test_files.h"

namespace qv::installer {

// The tools live in root/bin only; the home is root/home.
class TestPlatform final : public Platform {
  // First, so the members below can be made from it.
  std::filesystem::path root_;

 public:
  explicit TestPlatform(std::filesystem::path root) : root_(std::move(root)) {}
  std::string homeDir() const override { return (root_ / "home").string(); }
  std::string path() const override { return (root_ / "bin").string() + ":/usr/bin:/bin"; }
  std::vector<std::string> cliDirs() const override { return dirs; }
  std::vector<std::string> cmdEnv(const std::vector<std::string>& extra) const override {
    std::vector<std::string> env = base;
    env.push_back("PATH=" + path());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  Status launch(core::Agent, const std::string&) const override { return ok(); }
  Status ensurePersistentToolPath() const override {
    ++pathBlocks;
    return ok();
  }
  Result<std::string> programFile() const override {
    if (program.empty()) return fail("no program file");
    return program;
  }
  // Tests name their proxies themselves; the CA file is the one the
  // download fakes put into this process's environment.
  ProxyConfig proxy() const override { return {}; }
  std::string testCaFile() const override { return processMachineEnv().testCaFile; }

  std::vector<std::string> base{"HOME=" + (root_ / "home").string()};
  std::vector<std::string> dirs;
  // An engine program with no offline bundle beside it.
  std::string program = (root_ / "app/MacOS/quorvantix-engine").string();
  mutable std::atomic<int> pathBlocks{0};
};

// What a command printed on both its streams; empty when it cannot start.
inline std::string shellOutput(const std::vector<std::string>& argv) {
  RunOptions run;
  run.spawn.argv = argv;
  run.spawn.searchPath = processMachineEnv().path;
  auto result = runProcess(run);
  return result ? result->out + result->err : "";
}

// Processes of the group that are not zombies, from /proc.
inline int runningInGroup(pid_t group) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ::qv::testing::readFile(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
        pgrp == group && state != 'Z')
      ++n;
  }
  return n;
}

// A temporary machine: root/home, root/bin, and the tools tree under the
// home. Managers made here use a test registry.
class ToolTreeTest : public ::testing::Test {
 public:
  // Every SetUp starts from a new folder, so a case of a table can start over.
  void SetUp() override {
    dir_.emplace("qv-tool-manager");
    root_ = dir_->path();
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "bin");
    platform_ = std::make_shared<TestPlatform>(root_);
    programs_ = builtMacPrograms();
    downloads_ = std::make_shared<DownloadShare>();
  }
  void TearDown() override { dir_.reset(); }
  std::filesystem::path tools() const { return root_ / "home/.quorvantix/tools"; }
  // A shell script tool; every run appends a line to root/<name>.runs.
  std::filesystem::path tool(const std::filesystem::path& where, const std::string& body) {
    const std::string runs = (root_ / (where.filename().string() + ".runs")).string();
    ::qv::testing::writeFile(where, "#!/bin/sh\necho run >> '" + runs + "'\n" + body + "\n");
    std::filesystem::permissions(where, std::filesystem::perms(0755));
    return where;
  }
  int runs(const std::string& name) {
    std::ifstream in(root_ / (name + ".runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  ToolManager manager(ToolManagerTiming timing = {}, bool isolate = false) {
    ToolManagerOptions options;
    options.registry = "https://registry.qv.test";
    options.timing = timing;
    options.isolate = isolate;
    options.mac = programs_;
    return ToolManager(platform_, options);
  }
  std::optional<::qv::testing::TempDir> dir_;
  std::filesystem::path root_;
  std::shared_ptr<TestPlatform> platform_;
  // The macOS programs the managers made here run: the build's, unless a
  // test changes them first.
  MacPrograms programs_;
  // What the downloaders of the test share, as one engine's do.
  std::shared_ptr<DownloadShare> downloads_;
};

// An XML property list holding the dictionary body.
inline std::string xmlPlist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>" +
         body + "</dict></plist>\n";
}

inline std::string versionPlist(const std::string& version) {
  return xmlPlist("<key>CFBundleShortVersionString</key><string>" + version + "</string>");
}

// A process whose command line names <bundle>/Contents/MacOS/Claude, as a
// running desktop app's does; ended and reaped when the object goes.
class FakeApp {
 public:
  explicit FakeApp(const std::string& bundle) {
    const std::string argv0 = bundle + "/Contents/MacOS/Claude";
    pid_ = ::fork();
    if (pid_ == 0) {
      // A group of its own, so the end takes the sleep with the shell: a
      // sleep left behind would hold the test's output open for its 30 s.
      ::setpgid(0, 0);
      // The shell stays (a second command follows the sleep), so its own
      // command line with argv0 is what the process table shows.
      ::execl("/bin/sh", "sh", "-c", "sleep 30; :", argv0.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    // Until the shell has replaced the forked test, the table shows the
    // test: it is waited for (a loaded machine may take its time), for 10 s
    // at most.
    const std::string cmdlinePath = "/proc/" + std::to_string(pid_) + "/cmdline";
    for (int i = 0; i < 1000; ++i) {
      if (qv::testing::readFile(cmdlinePath).find(argv0) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the fake app did not start: " << argv0;
  }
  ~FakeApp() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

 private:
  pid_t pid_ = -1;
};

// The tool tree with ~/Applications under the test home and root/Applications
// as the system's applications folder, with the build's programs.
class DesktopAppTest : public ToolTreeTest {
 public:
  void SetUp() override {
    ToolTreeTest::SetUp();
    programs_.applications = (root_ / "Applications").string();
  }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path user() const { return home() / "Applications"; }
  std::filesystem::path system() const { return root_ / "Applications"; }
  // An app bundle whose Info.plist holds plist; none when plist is empty.
  std::filesystem::path bundle(const std::filesystem::path& place, const std::string& name,
                               const std::string& plist) {
    std::filesystem::create_directories(place / name / "Contents/MacOS");
    if (!plist.empty()) ::qv::testing::writeFile(place / name / "Contents/Info.plist", plist);
    return place / name;
  }
};

}  // namespace qv::installer
