// A stand-in of ours for the system's ditto, for the two forms the
// desktop-app install runs: "ditto -x -k <zip> <folder>" unpacks a zip into
// the folder, keeping modes and links that stay inside it, and
// "ditto <source> <target>" copies a file tree to a target that must not
// exist yet, keeping permission bits and links as they are. Nothing is
// written over what exists; a copy that fails takes out what it made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/archive.h"
#include "base/result.h"
#include "installer/tool_archive.h"

namespace {

namespace fs = std::filesystem;
using qv::Status;

Status sysFail(const std::string& what) { return qv::fail(what + ": " + std::strerror(errno)); }

Status copyFile(const std::string& from, const std::string& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return sysFail(from);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    auto e = sysFail(to);
    ::close(in);
    return e;
  }
  std::vector<char> buf(1 << 17);
  Status result = qv::ok();
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = sysFail(from);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        result = sysFail(to);
        break;
      }
      done += w;
    }
    if (!result) break;
  }
  // Permission bits are kept; set-id bits are not carried into a user's
  // folder.
  if (result && ::fchmod(out, mode & 0777) != 0) result = sysFail(to);
  if (::close(out) != 0 && result) result = sysFail(to);
  ::close(in);
  return result;
}

// Copies the entry at from to the new path to, folders depth first; the
// folders' own modes are set once their contents are in.
Status copyTree(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return sysFail(from);
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = fs::read_symlink(from, ec);
    if (ec) return qv::fail(from + ": " + ec.message());
    if (::symlink(target.c_str(), to.c_str()) != 0) return sysFail(to);
    return qv::ok();
  }
  if (S_ISREG(st.st_mode)) return copyFile(from, to, st.st_mode);
  if (!S_ISDIR(st.st_mode)) return qv::fail(from + ": unsupported file type");
  if (::mkdir(to.c_str(), 0700) != 0) return sysFail(to);
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    QV_TRY(copyTree(it->path().string(), to + "/" + it->path().filename().string()));
  }
  if (ec) return qv::fail(from + ": " + ec.message());
  if (::chmod(to.c_str(), st.st_mode & 0777) != 0) return sysFail(to);
  return qv::ok();
}

Status copy(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return sysFail(from);
  if (::lstat(to.c_str(), &st) == 0) return qv::fail(to + ": File exists");
  std::error_code ec;
  fs::path parent = fs::path(to).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) return qv::fail(parent.string() + ": " + ec.message());
  auto copied = copyTree(from, to);
  if (!copied) fs::remove_all(to, ec);
  return copied;
}

Status unzip(const std::string& zip, const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return qv::fail(folder + ": " + ec.message());
  qv::ExtractOptions options;
  options.format = qv::ArchiveFormat::kZip;
  options.limits = {qv::installer::kGUIZIPMaxEntries, qv::installer::kGUIZIPEntryMaxBytes,
                    qv::installer::kGUIZIPMaxBytes};
  options.links = qv::LinkRule::kInside;
  // Bundles link between their own folders ("../../Frameworks"): such a
  // link is made when it resolves, by its text alone, to a place inside the
  // folder; any other is refused.
  options.vet = [](const qv::ArchiveEntry& e) -> qv::Result<qv::EntryChoice> {
    if (e.type != qv::ArchiveEntry::Type::kSymlink) return qv::EntryChoice::kExtract;
    fs::path target(e.link);
    auto inside = (fs::path(e.path).parent_path() / target).lexically_normal();
    if (target.empty() || target.is_absolute() || inside.empty() || *inside.begin() == "..")
      return qv::fail(e.path + ": link points outside the folder", &qv::errArchiveRefused);
    return qv::EntryChoice::kMakeLink;
  };
  return qv::extractArchive(qv::ArchiveSource::file(zip), folder, options);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Status result = qv::ok();
  if (args.size() == 4 && args[0] == "-x" && args[1] == "-k") {
    result = unzip(args[2], args[3]);
  } else if (args.size() == 2 && !args[0].starts_with("-") && !args[1].starts_with("-")) {
    result = copy(args[0], args[1]);
  } else {
    std::fputs("usage: ditto -x -k <zip> <folder> | ditto <source> <target>\n", stderr);
    return 2;
  }
  if (!result) {
    std::fprintf(stderr, "ditto: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
