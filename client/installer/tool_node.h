// The private Node.js v24 runtime that the agents' command-line tools run
// on: found again from its record, or fetched from the mirror, verified
// against the release's SHASUMS256.txt and unpacked into <root>/node.
#pragma once

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "installer/records.h"
#include "installer/tool_context.h"

namespace qv::installer {

class NodeRuntime {
 public:
  explicit NodeRuntime(const ToolContext& context) : context_(context) {}

  // Held while the runtime's folder is set up or written to, so one set-up
  // or offline import runs at a time. Taken before any other lock of the
  // manager; the rows' lock and the path's may be taken while it is held.
  [[nodiscard]] std::unique_lock<std::mutex> serialize() { return std::unique_lock(setupMu_); }

  // The private node executable once known; empty before.
  std::string path() const;
  // Makes node the private runtime that the tools' PATH starts with.
  void setPath(const std::string& node);
  // The runtime a launcher names: the one this manager set up, or else the
  // recorded one; empty when neither is known.
  std::string launcherNode() const;

  // The recorded runtime when it still answers, else the newest v24 release
  // of the mirror, verified and unpacked. Serialised with serialize().
  Result<std::string> ensure(std::stop_token stop, const ProgressFn& progress);
  // Unpacks a verified Node.js archive of version and makes its node the
  // private runtime; the folder of a broken earlier copy is moved aside.
  Result<std::string> installArchive(std::stop_token stop, const std::string& archive,
                                     const std::string& version);
  // The private runtime of node/active.json when it answers v24 within 4 s;
  // recorded tells whether there was a record at all.
  std::optional<std::string> reusable(std::stop_token stop, bool& recorded);

 private:
  const ToolContext& context_;
  std::mutex setupMu_;
  // Guards node_ alone, so the tools' environment never waits for a set-up.
  mutable std::mutex pathMu_;
  std::string node_;
};

}  // namespace qv::installer
