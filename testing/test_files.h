// Small helpers the unit tests share: environment variables set for one test,
// a temporary folder of its own, plain file reads and writes that bypass the
// code under test, and a step run on several threads at once.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qv::testing {

// Sets environment variables and puts every one back as it was when the
// object goes away. A null or empty optional value unsets the variable.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const char* value) { set(name, value); }
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) apply(name, old);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const char* value) {
    set(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh folder of its own under the system's temporary folder, named
// "<prefix>-" and six random characters, removed with everything in it when
// the object goes away. Every test that needs a scratch folder takes one;
// std::runtime_error when none can be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qv-test") {
    std::string name =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::move(name);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// How many trials a kill test runs, and until when. By default its own
// count within its own time, so a CI run stays bounded; QV_KILL_TRIALS set
// to a positive count asks for exactly that many, without the time bound (in
// each process, for a test whose kills are shared out among several).
struct KillTrials {
  int count;
  std::chrono::steady_clock::time_point deadline;
};
inline KillTrials killTrials(int count, std::chrono::seconds within) {
  const auto now = std::chrono::steady_clock::now();
  if (const char* asked = std::getenv("QV_KILL_TRIALS")) {
    const int n = std::atoi(asked);
    if (n > 0) return {n, std::chrono::steady_clock::time_point::max()};
  }
  return {count, now + within};
}

// Runs step(0) to step(threads * each - 1) on threads threads at once, each
// thread taking each consecutive numbers, and returns when all are done.
inline void onThreads(int threads, int each, const std::function<void(int)>& step) {
  std::vector<std::jthread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&step, t, each] {
      for (int i = 0; i < each; ++i) step(t * each + i);
    });
}

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the bytes, making the parent folders first.
inline void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The permission bits of a file, or 0 when it does not exist.
inline unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every regular file under a folder, by relative path, with its bytes and mode.
inline std::map<std::string, std::pair<std::string, unsigned>> fileTree(
    const std::filesystem::path& root) {
  std::map<std::string, std::pair<std::string, unsigned>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    out[std::filesystem::relative(e.path(), root).string()] = {readFile(e.path()),
                                                               modeOf(e.path())};
  }
  return out;
}

}  // namespace qv::testing
