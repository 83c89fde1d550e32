// What an engine killed in the middle of an install leaves in the tools tree,
// and how the next engine tells it from the work of an engine still running.
//
// Each manager that installs holds a record lock (fcntl) of the whole of
// <root>/running/<token>.lock for its lifetime; such a lock is its process's
// alone, so no child it starts can keep it alive once it is gone. The
// temporary folders and files it makes carry its token in their names
// (stage-<token>-…, install-<token>-…), and each tool it runs has a record
// <root>/running/<token>-<n>.tool into which the tool writes its process
// group before its program runs. The record is locked (flock) through a
// descriptor that the tool inherits and passes on to what it starts, so it
// stays locked exactly while some process of that run is alive, whatever
// became of the engine. A process group is only ever signalled while its
// record is locked, so a group number that the system handed out again to
// someone else's processes is never touched.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "installer/tool_process.h"

namespace qv::installer {

class ToolRuns {
 public:
  // root is the tools tree. Without record (the isolated tree of an offline
  // preparation) nothing is locked or recorded and nothing is swept.
  ToolRuns(std::string root, bool record);
  ~ToolRuns();
  ToolRuns(const ToolRuns&) = delete;
  ToolRuns& operator=(const ToolRuns&) = delete;

  // Ends the process groups of the tools whose engine is gone, waiting a
  // moment for them to go, and removes their records and the locks of the
  // engines that are gone. Returns how many groups were ended.
  int endOrphans();
  // Removes the folders under parent named prefix + token + "-…" whose
  // engine is gone (and those of the old form with no token), folders closed
  // to writes inside them included; before, when given, is called with each
  // of them first. Returns how many were removed.
  int removeStaleFolders(const std::string& parent, std::string_view prefix,
                         const std::function<void(const std::string& folder)>& before = {});
  // The paths of the entries under parent named prefix + token + "-…" whose
  // engine is gone (and those of the old form with no token), of any kind.
  std::vector<std::string> staleEntries(const std::string& parent, std::string_view prefix) const;
  // The name start of this manager's temporary folders: prefix, the token
  // and "-". The engine's lock is taken on the first call.
  std::string folderPrefix(std::string_view prefix);
  // Runs the tool with its record in place for as long as it runs.
  ToolRunResult run(std::stop_token stop, ToolCommand command);

 private:
  void ensureLock();
  bool engineAlive(const std::string& token) const;
  std::string runningDir() const { return root_ + "/running"; }

  std::string root_;
  bool record_;
  std::string token_;
  std::once_flag lockOnce_;
  int lockFd_ = -1;
  std::mutex seqMu_;
  unsigned long seq_ = 0;
};

}  // namespace qv::installer
