// App bundles as the desktop-app tests lay them out: an Info.plist with its
// version, an executable, a framework with the usual version links, a code
// signature made with a test's own key, the trust file that the codesign
// and spctl stand-ins read, and disk images and zips made of them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/machine_env.h"
#include "base/process.h"
#include "standin/code_signature.h"
#include "testing/test_files.h"

namespace qv::testing {

// The environment variable of the development build that names the trust
// file of the signature stand-ins.
inline constexpr char kSigningTrustEnv[] = "QUORVANTIX_TEST_SIGNING_TRUST";

struct SigningKey {
  std::string pub;
  std::string sec;
};
inline SigningKey newSigningKey() {
  auto [pub, sec] = standin::newSigningKey();
  return {pub, sec};
}

// Writes the trust file of the stand-ins.
inline void writeSigningTrust(const std::filesystem::path& file,
                              const std::vector<std::string>& trusted,
                              const std::vector<std::string>& accepted) {
  std::string text = "# keys of this test\n";
  for (const auto& k : trusted) text += "trusted " + k + "\n";
  for (const auto& k : accepted) text += "accepted " + k + "\n";
  writeFile(file, text);
}

inline std::string infoPlist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "<key>CFBundleIdentifier</key><string>com.example.app</string>\n"
         "<key>CFBundleShortVersionString</key><string>" +
         version + "</string>\n</dict></plist>\n";
}

struct BundleSpec {
  std::string name = "Claude.app";
  std::string version = "1.0.0";
  std::string team = "Q6L2SF6YDW";
};

// Lays out an app bundle at dir/<name> and signs it with key; the bundle's
// path.
inline std::filesystem::path makeBundle(const std::filesystem::path& dir, const BundleSpec& spec,
                                        const SigningKey& key) {
  namespace fs = std::filesystem;
  const fs::path app = dir / spec.name;
  const std::string exe = spec.name.substr(0, spec.name.size() - 4);
  writeFile(app / "Contents/Info.plist", infoPlist(spec.version));
  writeFile(app / "Contents/MacOS" / exe, "#!/bin/sh\necho " + spec.version + "\n");
  fs::permissions(app / "Contents/MacOS" / exe, fs::perms(0755));
  const fs::path fw = app / "Contents/Frameworks/Core.framework";
  writeFile(fw / "Versions/A/Core", "core " + spec.version + "\n");
  fs::create_directory_symlink("A", fw / "Versions/Current");
  fs::create_symlink("Versions/Current/Core", fw / "Core");
  auto signed_ = standin::signBundle(app.string(), "com.example." + exe, spec.team, key.sec);
  EXPECT_TRUE(signed_) << signed_.error().message();
  return app;
}

// The result of a command, its output streams joined.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};
inline Ran run(const std::vector<std::string>& argv, const std::string& cwd = "") {
  RunOptions options;
  options.spawn.argv = argv;
  options.spawn.searchPath = processMachineEnv().path;
  options.spawn.cwd = cwd;
  options.spawn.pipeStdout = true;
  options.spawn.pipeStderr = true;
  auto r = runProcess(options);
  if (!r) return {};
  return {r->exitCode, r->out, r->err};
}

// An ISO 9660 image with Rock Ridge modes and links of the folder's
// contents, as xorriso makes it.
inline void makeDiskImage(const std::filesystem::path& folder, const std::filesystem::path& image) {
  auto r =
      run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", image.string(), folder.string()});
  ASSERT_EQ(r.code, 0) << r.err;
}

// A zip of the folder's contents with links stored as links.
inline void makeZip(const std::filesystem::path& folder, const std::filesystem::path& zip) {
  auto r = run({"zip", "-q", "-r", "-y", zip.string(), "."}, folder.string());
  ASSERT_EQ(r.code, 0) << r.err;
}

// Every entry below root as "mode path [-> target | digest]", sorted;
// folders named in skip are left out with their contents.
inline std::string snapshot(const std::filesystem::path& root,
                            const std::vector<std::string>& skip = {}) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (std::find(skip.begin(), skip.end(), rel) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    std::string line = std::string(mode) + " " + rel;
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) line += " " + sha256Hex(readFile(it->path()));
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace qv::testing
