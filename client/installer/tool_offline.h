// The offline bundle: a folder in the application bundle's resources that
// holds a ready-made tools tree, the desktop-app installers and a manifest
// with the SHA-256 of every file, so that a machine without internet can
// install both agents. The engine only reads it.
#pragma once

#include <map>
#include <stop_token>
#include <string>
#include <utility>

#include "base/result.h"
#include "core/agent.h"
#include "installer/gui_sources.h"
#include "installer/records.h"

namespace qv::installer {

// There is no bundle: its manifest does not exist.
inline const Sentinel errOfflineMissing{"offline bundle missing"};

// The manifest may be at most this large.
inline constexpr std::size_t kOfflineManifestMaxBytes = 8 * 1024 * 1024;

// manifest.json of a bundle.
struct OfflineBundle {
  std::string os;
  std::string arch;
  // The tools tree on the machine that built the bundle.
  std::string buildRoot;
  // Every file but the manifest, by its "/"-separated path in the bundle,
  // with its lower-case hexadecimal SHA-256.
  std::map<std::string, std::string> files;
  std::map<std::string, GUIRelease> gui;
};

// The manifest text: two-space indented, the keys in the order above, the
// members of files and gui sorted, each release with its fields in order.
std::string encodeOfflineManifest(const OfflineBundle& bundle);

// The bundle folder of an engine program: ../Resources/quorvantix-offline
// beside the program's own folder.
std::string offlineFolderFor(const std::string& program);

// Reads and checks the manifest of the bundle folder. A missing manifest is
// errOfflineMissing; one over 8 MiB, not a manifest, for another platform
// than goos/arch or without buildRoot is "离线资源包与这台电脑不匹配".
Result<OfflineBundle> readOfflineManifest(const std::string& folder, const std::string& goos,
                                          const std::string& arch);

// A file of the bundle whose place and digest are verified: the path of
// name inside folder. "unsafe archive entry" for a name that leaves the
// folder, "离线资源路径无效" for a file that is missing or resolves outside
// it, "离线资源校验失败，请重新获取完整资源包" when the manifest does not
// list it with the file's digest.
Result<std::string> offlineFile(const std::string& folder, const std::string& name,
                                const OfflineBundle& bundle);

// The path of a bundle record under the user's tools root: path must lie in
// buildRoot ("离线安装记录无效" otherwise) and keeps its place relative to it.
Result<std::string> relocateOfflinePath(const std::string& buildRoot, const std::string& root,
                                        const std::string& path);

class NodeRuntime;
class NpmInstalls;
class ToolRows;
struct ToolContext;

// The offline bundle as the tool manager uses it. It has no lock of its
// own: imports write the runtime's folder, so they hold the runtime's
// set-up lock for their whole run.
class OfflineBundles {
 public:
  OfflineBundles(const ToolContext& context, NodeRuntime& node, NpmInstalls& npm, ToolRows& rows)
      : context_(context), node_(node), npm_(npm), rows_(rows) {}

  // The offline bundle beside the engine program and its checked manifest;
  // errOfflineMissing when there is none.
  Result<std::pair<std::string, OfflineBundle>> load() const;
  // Installs the agent's tool from the offline bundle: the runtime's and the
  // agent's files copied into the tools tree (those already in place with
  // the listed digest are skipped), both records relocated from the
  // bundle's buildRoot, the tool probed, the launcher and the PATH block
  // written. False with no error when there is no bundle.
  Result<bool> importCLI(std::stop_token stop, core::Agent agent, const ProgressFn& progress);
  // The agent's desktop-app installer in the offline bundle and its release;
  // errOfflineMissing when there is no bundle.
  Result<std::pair<std::string, GUIRelease>> gui(core::Agent agent) const;

 private:
  const ToolContext& context_;
  NodeRuntime& node_;
  NpmInstalls& npm_;
  ToolRows& rows_;
};

}  // namespace qv::installer
