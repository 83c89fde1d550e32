#include "installer/tool_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "base/archive.h"
#include "base/files.h"
#include "base/paths.h"

namespace qv::installer {
namespace {

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A new file at path for writing; an existing file or link there fails.
Result<int> createExclusive(const std::string& path, mode_t mode) {
  QV_TRY(makeDirs(parentFolder(path), 0700));
  const mode_t exact = (mode & 0777) | 0600;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exact);
  if (fd < 0) return fail(errnoText("open", path, errno));
  // The mode asked for, whatever the umask took away.
  if (::fchmod(fd, exact) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(errnoText("chmod", path, err));
  }
  return fd;
}

Status writeAll(int fd, const char* p, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail(errnoText("write", path, errno));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return ok();
}

// Closes fd; the copy's failure wins over the close's.
Status finish(int fd, Status copied, const std::string& path) {
  int rc = ::close(fd);
  if (!copied) return copied;
  if (rc != 0) return fail(errnoText("close", path, errno));
  return ok();
}

}  // namespace

Status writeArchiveFile(const std::string& path, mode_t mode, const ArchiveReader& reader,
                        std::uint64_t size) {
  if (size > kArchiveEntryMaxBytes) return fail("archive entry too large");
  QV_ASSIGN_OR_RETURN(int fd, createExclusive(path, mode));
  auto copy = [&]() -> Status {
    char buf[1 << 16];
    std::uint64_t left = size;
    while (left > 0) {
      std::size_t want = left < sizeof buf ? static_cast<std::size_t>(left) : sizeof buf;
      QV_ASSIGN_OR_RETURN(std::size_t got, reader(buf, want));
      if (got == 0) return fail("archive entry ends early: " + path);
      if (got > want) got = want;
      QV_TRY(writeAll(fd, buf, got, path));
      left -= got;
    }
    return ok();
  };
  return finish(fd, copy(), path);
}

Status copyToolFile(const std::string& source, const std::string& target, mode_t mode) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errnoText("open", source, errno));
  auto out = createExclusive(target, mode);
  if (!out) {
    ::close(in);
    return fail(out.error());
  }
  auto copy = [&]() -> Status {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errnoText("read", source, errno));
      if (n == 0) return ok();
      QV_TRY(writeAll(*out, buf, static_cast<std::size_t>(n), target));
    }
  };
  Status copied = copy();
  ::close(in);
  return finish(*out, std::move(copied), target);
}

Status extractToolArchive(const std::string& archive, const std::string& target,
                          std::string_view format) {
  bool zip = format == "zip";
  std::uint64_t position = 0;
  std::uint64_t total = 0;
  // The Part of the rules that the base extractor does not know: the fixed
  // limits and messages, and the three links of the Node.js distribution.
  auto vet = [&](const ArchiveEntry& entry) -> Result<EntryChoice> {
    std::uint64_t at = position++;
    using Type = ArchiveEntry::Type;
    bool link = entry.type == Type::kSymlink || entry.type == Type::kHardLink;
    if (zip && (at >= kToolArchiveMaxEntries || link)) return fail("unsupported archive entry");
    if (at >= kToolArchiveMaxEntries) return fail("archive too many entries");
    QV_ASSIGN_OR_RETURN(std::string path, confinedArchivePath(target, entry.path));
    total += entry.size;
    if (total > kToolArchiveMaxBytes) return fail("archive too large");
    switch (entry.type) {
      case Type::kDirectory:
        return EntryChoice::kExtract;
      case Type::kFile:
        if (entry.size > kArchiveEntryMaxBytes) return fail("archive entry too large");
        return EntryChoice::kExtract;
      case Type::kSymlink:
        break;
      case Type::kHardLink:
      case Type::kOther:
        return fail("unsupported archive entry");
    }
    std::string name = baseName(path);
    bool inBin = cleanPathInside(cleanPath(target), parentFolder(path)) &&
                 parentFolder(path) != cleanPath(target) && baseName(parentFolder(path)) == "bin";
    if (inBin && name == "corepack" &&
        entry.link == "../lib/node_modules/corepack/dist/corepack.js")
      return EntryChoice::kSkip;
    if (inBin && (name == "npm" || name == "npx") &&
        entry.link == "../lib/node_modules/npm/bin/" + name + "-cli.js") {
      std::string folder = entry.path.find('/') == std::string::npos
                               ? std::string()
                               : entry.path.substr(0, entry.path.rfind('/') + 1);
      QV_TRY(confinedArchivePath(target, folder + entry.link));
      return EntryChoice::kMakeLink;
    }
    return fail("unsafe symlink");
  };
  ExtractOptions options{
      .format = zip ? ArchiveFormat::kZip : ArchiveFormat::kTarGz,
      .limits = {.maxEntries = kToolArchiveMaxEntries,
                 .maxEntryBytes = kArchiveEntryMaxBytes,
                 .maxTotalBytes = kToolArchiveMaxBytes},
      .links = LinkRule::kRefuse,
      .stripComponents = 0,
      .vet = vet,
      .privateModes = true,
  };
  return extractArchive(ArchiveSource::file(archive), target, options);
}

Status validateGUIZIP(const std::string& zip, const std::string& root) {
  std::string base = cleanPath(root);
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  std::vector<std::string> targets;
  std::set<std::string> links;
  // Every check runs in the vet hook, which then skips the entry: nothing is
  // listed and nothing is written.
  auto vet = [&](const ArchiveEntry& entry) -> Result<EntryChoice> {
    if (++count > kGUIZIPMaxEntries) return fail("desktop archive too large");
    QV_ASSIGN_OR_RETURN(std::string path, confinedArchivePath(root, entry.path));
    total += entry.size;
    if (entry.size > kGUIZIPEntryMaxBytes || total > kGUIZIPMaxBytes)
      return fail("desktop archive too large");
    if (entry.type == ArchiveEntry::Type::kSymlink) {
      // The reader has already taken the link text from the entry's data; its
      // length stands for the declared size.
      if (entry.size > kGUIZIPMaxLinkBytes || entry.link.size() > kGUIZIPMaxLinkBytes)
        return fail("invalid desktop symlink");
      const std::string& text = entry.link;
      if (text.starts_with("/") ||
          text.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos)
        return fail("unsafe desktop symlink");
      if (!cleanPathInside(base, cleanPath(parentFolder(path) + "/" + text)))
        return fail("unsafe desktop symlink");
      links.insert(path);
    }
    targets.push_back(std::move(path));
    return EntryChoice::kSkip;
  };
  ArchiveLimits limits{.maxEntries = kGUIZIPMaxEntries + 1,
                       .maxEntryBytes = kGUIZIPEntryMaxBytes,
                       .maxTotalBytes = kGUIZIPMaxBytes};
  QV_TRY(listArchive(ArchiveSource::file(zip), ArchiveFormat::kZip, limits, vet));
  for (const auto& path : targets) {
    for (std::string folder = parentFolder(path); folder != base && cleanPathInside(base, folder);
         folder = parentFolder(folder)) {
      if (links.contains(folder)) return fail("archive writes through symlink");
    }
  }
  return ok();
}

}  // namespace qv::installer
