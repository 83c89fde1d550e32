// The private Node.js runtime and npm as stand-ins, and the npm registry and
// Node.js mirror that serve them through the TLS fakes: what the installer's
// own tests and the engine's install tests share.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/build_config.h"
#include "base/crypto.h"
#include "testing/archive_fixtures.h"
#include "testing/test_files.h"
#include "testing/tls_fakes.h"

namespace qv::testing {

inline void writeScript(const std::filesystem::path& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// A stand-in Node.js runtime in runtime: `node --version` answers v24,
// `node <script>` runs the script with sh. Its npm-cli.js lays out a package
// from the folder fixtures and runs the package's postinstall as
// `run-script` does. npm appends its arguments to fixtures/npm.args, and
// files in fixtures steer it: "fail" fails it as a full disk does, "hang"
// makes it sleep with its process id in npm.pid, and while "hold" exists it
// waits, after naming its package on a line of "held"; "delay" holds the
// seconds it takes before it lays the package out (and goes on with, even
// when the engine that started it is gone), and each line of "unlisted"
// names a package@version that it refuses as npm does a version its
// registry's package document does not list, with, after a space, the
// package@version its message names when that is another (a dependency's).
// The packages of both agents are written into fixtures.
inline void writeStandInNpm(const std::filesystem::path& runtime,
                            const std::filesystem::path& fixtures) {
  writeScript(runtime / "bin/node",
              "[ \"$1\" = --version ] && { echo v24.1.0; exit 0; }\n"
              "s=$1; shift; exec /bin/sh \"$s\" \"$@\"");
  const std::string fx = fixtures.string();
  writeScript(runtime / "lib/node_modules/npm/bin/npm-cli.js",
              "echo \"$*\" >> '" + fx +
                  "/npm.args'\n"
                  "case \"$1\" in\n"
                  "install)\n"
                  "  while [ $# -gt 0 ]; do case \"$1\" in --prefix) prefix=$2; shift;; *@*) "
                  "pkg=$1;; esac; shift; done\n"
                  "  [ -f '" +
                  fx +
                  "/fail' ] && { echo 'npm error code ENOSPC' >&2; exit 1; }\n"
                  "  [ -f '" +
                  fx +
                  "/unlisted' ] && while read -r asked named; do [ \"$pkg\" = \"$asked\" ] && "
                  "{ echo 'npm error code ETARGET' >&2; echo \"npm error notarget No matching "
                  "version found for ${named:-$asked}.\" >&2; exit 1; }; done < '" +
                  fx +
                  "/unlisted'\n"
                  "  if [ -f '" +
                  fx + "/hang' ]; then sleep 30 & echo $$ > '" + fx +
                  "/npm.pid'; wait; fi\n"
                  "  if [ -f '" +
                  fx + "/hold' ]; then echo \"$pkg\" >> '" + fx + "/held'; while [ -f '" + fx +
                  "/hold' ]; do sleep 0.05; done; fi\n"
                  "  [ -f '" +
                  fx + "/delay' ] && sleep \"$(cat '" + fx +
                  "/delay')\"\n"
                  "  name=${pkg%@*}\n"
                  "  mkdir -p \"$prefix/lib/node_modules/$name\" && cp -R '" +
                  fx +
                  "'/\"$name\"/. \"$prefix/lib/node_modules/$name/\"\n"
                  "  echo \"added 1 package\";;\n"
                  "run-script) [ \"$2\" = postinstall ] && exec /bin/sh ./install.cjs;;\n"
                  "esac");
  // Claude Code: a postinstall that puts the native program in place.
  const std::filesystem::path claude = fixtures / "@anthropic-ai/claude-code";
  writeFile(
      claude / "package.json",
      R"({"name":"@anthropic-ai/claude-code","version":"2.1.0","bin":{"claude":"bin/claude.exe"},"scripts":{"postinstall":"node install.cjs"}})");
  writeFile(claude / "install.cjs",
            "mkdir -p bin && printf '#!/bin/sh\\necho \"2.1.0 (Claude Code)\"\\n' > bin/claude.exe "
            "&& chmod 755 bin/claude.exe");
  // Codex: a script tool run by node.
  const std::filesystem::path codex = fixtures / "@openai/codex";
  writeFile(codex / "package.json",
            R"({"name":"@openai/codex","version":"0.9.0","bin":{"codex":"bin/codex.js"}})");
  writeFile(codex / "bin/codex.js", "echo codex-cli 0.9.0");
}

// The npm registry (the build's first download host) and the Node.js mirror
// (its second) on the download fakes: the registry answers
// GET /<package>/latest for both agents, the mirror its index.json,
// SHASUMS256.txt and a v24.2.0 runtime archive made of the stand-ins in
// runtime. Making one resets the fakes' files, faults and logs.
class NpmMirrors {
 public:
  NpmMirrors(const std::filesystem::path& runtime, DownloadFakes& fakes = downloadFakes())
      : fakes_(fakes), runtime_(runtime) {
    fakes_.server->reset();
    fakes_.proxy->reset();
    registry = std::string("https://") + build::kDownloadHosts[0];
    dist = std::string("https://") + build::kDownloadHosts[1] + "/mirrors/node/";
    archive = runtimeArchive({});
    put("index.json",
        R"([{"version":"v25.1.0"},{"version":"v24.2.0","lts":"K"},{"version":"v24.1.0"}])");
    sums(sha256Hex(archive) + "  *node-v24.2.0-linux-x64.tar.gz\n");
    put(kArchive, archive);
    release("@openai/codex", R"({"name":"@openai/codex","version":"0.9.0","dist":{"tarball":")" +
                                 registry + R"(/@openai/codex/-/codex-0.9.0.tgz"}})");
    release("@anthropic-ai/claude-code",
            R"({"name":"@anthropic-ai/claude-code","version":"2.1.0","dist":{"tarball":")" +
                registry + R"(/x.tgz"},"optionalDependencies":{"a":"1"}})");
  }

  // The runtime archive's path on the mirror, under dist.
  static constexpr char kArchive[] = "v24.2.0/node-v24.2.0-linux-x64.tar.gz";

  // A Node.js archive laid out as the mirror's: node, npm with its npm and
  // npx links, the corepack link that is passed over, and any extra entries.
  std::string runtimeArchive(std::vector<ArchiveItem> extra) const {
    const std::string top = "node-v24.2.0-linux-x64/";
    std::vector<ArchiveItem> items{
        {top + "bin/node", AE_IFREG, readFile(runtime_ / "bin/node"), "", 0755},
        {top + "lib/node_modules/npm/bin/npm-cli.js", AE_IFREG,
         readFile(runtime_ / "lib/node_modules/npm/bin/npm-cli.js"), "", 0755},
        {top + "lib/node_modules/npm/bin/npx-cli.js", AE_IFREG, "exit 0", "", 0755},
        {top + "bin/npm", AE_IFLNK, "", "../lib/node_modules/npm/bin/npm-cli.js", 0777},
        {top + "bin/npx", AE_IFLNK, "", "../lib/node_modules/npm/bin/npx-cli.js", 0777},
        {top + "bin/corepack", AE_IFLNK, "", "../lib/node_modules/corepack/dist/corepack.js",
         0777}};
    for (auto& item : extra) {
      item.path = top + item.path;
      items.push_back(std::move(item));
    }
    return buildArchive(ArchiveFormat::kTarGz, items);
  }
  // The server's path of a file under dist.
  std::string distPath(const std::string& file) const {
    return dist.substr(dist.find('/', 8)) + file;
  }
  void put(const std::string& file, const std::string& body) {
    fakes_.server->put(distPath(file), body, "\"" + sha256Hex(body).substr(0, 16) + "\"");
  }
  void sums(const std::string& text) { put("v24.2.0/SHASUMS256.txt", text); }
  void release(const std::string& package, const std::string& doc) {
    fakes_.server->put("/" + package + "/latest", doc, "");
  }
  // The targets the fakes were asked for, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : fakes_.server->requests()) out.push_back(r.target);
    return out;
  }

  std::string registry, dist, archive;

 private:
  DownloadFakes& fakes_;
  std::filesystem::path runtime_;
};

}  // namespace qv::testing
