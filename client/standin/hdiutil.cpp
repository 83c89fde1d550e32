// A stand-in of ours for the system's hdiutil, for the two forms the
// desktop-app install runs:
//   hdiutil attach <image> -readonly -nobrowse -mountpoint <folder>
//   hdiutil detach <folder>
// Attaching unpacks the disk image (ISO 9660, UDF, HFS or a macOS disk image,
// read by Debian's 7-Zip) into the mount point, an empty folder, and leaves
// the mount point itself closed to writes; an image that does not read
// fails and leaves the folder empty. Detaching fails unless that folder is
// attached, and empties it. Every attach and detach that succeeds is a line
// of the log in the state folder ($TMPDIR/quorvantix-hdiutil-<uid>/), which
// also records what is attached.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/machine_env.h"
#include "base/process.h"
#include "base/result.h"

#ifndef QV_SEVEN_ZIP
#define QV_SEVEN_ZIP "/usr/bin/7zz"
#endif

namespace {

namespace fs = std::filesystem;
using qv::Status;

// The image kinds 7-Zip reports that a disk image may be.
constexpr const char* kImageTypes[] = {"Iso", "Udf", "Dmg", "HFS", "APFS"};

std::string stateFolder() {
  return qv::processMachineEnv().tempDir + "/quorvantix-hdiutil-" + std::to_string(::getuid());
}

// The record of an attached mount point, named after its real path.
std::string recordFor(const std::string& mountPoint) {
  return stateFolder() + "/" + qv::sha256Hex(mountPoint) + ".attached";
}

Status appendLog(const std::string& line) {
  const std::string path = stateFolder() + "/attach.log";
  FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return qv::fail(path + ": " + std::strerror(errno));
  std::fprintf(f, "%s\n", line.c_str());
  return std::fclose(f) == 0 ? qv::ok() : qv::fail(path + ": write failed");
}

Status makeStateFolder() {
  const std::string dir = stateFolder();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return qv::fail(dir + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return qv::fail(dir + ": not a private folder");
  return qv::ok();
}

qv::Result<qv::RunResult> sevenZip(std::vector<std::string> args) {
  qv::RunOptions run;
  run.spawn.argv = {QV_SEVEN_ZIP};
  run.spawn.searchPath = qv::processMachineEnv().path;
  run.spawn.argv.insert(run.spawn.argv.end(), args.begin(), args.end());
  run.spawn.pipeStdout = true;
  run.spawn.pipeStderr = true;
  // 7-Zip stays in this program's process group, so ending the group that
  // the install started ends the unpacking too.
  run.spawn.newProcessGroup = false;
  return qv::runProcess(run);
}

// Empties the folder, its contents made writable first as an attach may
// have unpacked read-only folders.
void emptyFolder(const std::string& folder) {
  std::error_code ec;
  ::chmod(folder.c_str(), 0700);
  for (fs::recursive_directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    fs::remove_all(it->path(), ec);
  }
}

Status attach(const std::string& image, const std::string& mountArg) {
  std::error_code ec;
  const fs::path imagePath = fs::canonical(image, ec);
  if (ec || !fs::is_regular_file(imagePath, ec)) return qv::fail(image + ": No such file");
  // 7-Zip reads wildcards in the names it is given.
  if (imagePath.string().find_first_of("*?") != std::string::npos)
    return qv::fail(image + ": unsupported image name");
  const fs::path mount = fs::canonical(mountArg, ec);
  if (ec || !fs::is_directory(mount, ec)) return qv::fail(mountArg + ": No such directory");
  if (!fs::is_empty(mount, ec) || ec) return qv::fail(mountArg + ": mount point is not empty");
  QV_TRY(makeStateFolder());
  const std::string record = recordFor(mount.string());
  if (::access(record.c_str(), F_OK) == 0) return qv::fail(mountArg + ": already attached");

  // Only disk images attach: whatever 7-Zip opens must say it is one.
  QV_ASSIGN_OR_RETURN(auto listed, sevenZip({"l", "-slt", imagePath.string()}));
  bool image_kind = false;
  if (listed.success())
    for (const char* type : kImageTypes)
      if (listed.out.find(std::string("\nType = ") + type + "\n") != std::string::npos)
        image_kind = true;
  if (!image_kind) return qv::fail(image + ": image not recognized");

  QV_ASSIGN_OR_RETURN(auto unpacked, sevenZip({"x", "-snl", "-y", "-bd", "-o" + mount.string(),
                                               imagePath.string()}));
  if (!unpacked.success()) {
    emptyFolder(mount.string());
    return qv::fail(image + ": image could not be read\n" + unpacked.out + unpacked.err);
  }
  QV_TRY(qv::writeFileAtomic(record, imagePath.string() + "\n", 0600));
  // Nothing new can be put at the top of an attached read-only image.
  ::chmod(mount.c_str(), 0555);
  QV_TRY(appendLog("attach " + mount.string()));
  std::printf("/dev/disk-qv\t\t%s\n", mount.c_str());
  return qv::ok();
}

Status detach(const std::string& mountArg) {
  std::error_code ec;
  const fs::path mount = fs::canonical(mountArg, ec);
  if (ec) return qv::fail(mountArg + ": No such file or directory");
  const std::string record = recordFor(mount.string());
  if (::access(record.c_str(), F_OK) != 0) return qv::fail(mountArg + ": not attached");
  emptyFolder(mount.string());
  if (!fs::is_empty(mount, ec) || ec) return qv::fail(mountArg + ": could not be emptied");
  if (::unlink(record.c_str()) != 0) return qv::fail(record + ": " + std::strerror(errno));
  QV_TRY(appendLog("detach " + mount.string()));
  std::printf("\"%s\" ejected.\n", mount.c_str());
  return qv::ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Status result = qv::ok();
  if (args.size() == 6 && args[0] == "attach" && args[2] == "-readonly" && args[3] == "-nobrowse" &&
      args[4] == "-mountpoint") {
    result = attach(args[1], args[5]);
  } else if (args.size() == 2 && args[0] == "detach") {
    result = detach(args[1]);
  } else {
    std::fputs(
        "usage: hdiutil attach <image> -readonly -nobrowse -mountpoint <folder> | "
        "hdiutil detach <folder>\n",
        stderr);
    return 2;
  }
  if (!result) {
    std::fprintf(stderr, "hdiutil: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
