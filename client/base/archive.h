// Reading and extracting zip and tar.gz archives (libarchive), for archives
// that come from outside: tool archives, desktop-app zips, skill zips and
// update packages. Every entry is written by hand below the target folder:
// paths are checked and confined, files are created exclusively and never
// through a link, and the sizes stay within a limits record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv {

enum class ArchiveFormat { kZip, kTarGz };

// Where the archive's bytes are: a file, or bytes in memory that outlive the
// call.
struct ArchiveSource {
  static ArchiveSource file(std::string path) { return ArchiveSource{std::move(path), {}, false}; }
  static ArchiveSource memory(std::string_view bytes) { return ArchiveSource{{}, bytes, true}; }
  std::string path;
  std::string_view bytes;
  bool inMemory = false;
};

// Bounds for one archive; going past one fails the call.
struct ArchiveLimits {
  std::uint64_t maxEntries = 200000;
  std::uint64_t maxEntryBytes = std::uint64_t{2} << 30;
  std::uint64_t maxTotalBytes = std::uint64_t{8} << 30;
};

// What extraction does with symbolic and hard links.
enum class LinkRule {
  kRefuse,  // any link fails the call
  // Symbolic links whose target is relative and has no ".." (so every chain
  // of them stays at or below the link's own folder), and hard links to a
  // file extracted earlier, are made; any other link fails the call.
  kInside,
};

struct ArchiveEntry;

// What a caller's vet hook decides for one entry.
enum class EntryChoice {
  kExtract,   // made as the options' rules say
  kSkip,      // nothing is made and nothing fails
  kMakeLink,  // a symbolic link whose target the caller has checked, made as it stands
};

// Sees every entry first, in archive order, before the path checks and the
// entry count: path holds the name exactly as the archive writes it, size the
// declared size. An error ends the walk with that error, so a caller can put
// its own rules and messages in front of the mechanism's.
using EntryVet = std::function<Result<EntryChoice>(const ArchiveEntry&)>;

struct ExtractOptions {
  ArchiveFormat format = ArchiveFormat::kTarGz;
  ArchiveLimits limits{};
  LinkRule links = LinkRule::kRefuse;
  // Leading folders dropped from every entry's path, as in a tool archive
  // whose files all sit under "name-version/". Entries with no more parts
  // than this are skipped.
  int stripComponents = 0;
  EntryVet vet{};
  // Folders made get mode 0700 and files get their permission bits with owner
  // read and write added, for trees only their owner uses.
  bool privateModes = false;
};

// The failure kind of an archive refused for what it holds: an unsafe path,
// a link, a device or special file, an entry present twice, or a limit.
inline const Sentinel errArchiveRefused{"archive refused"};

struct ArchiveEntry {
  enum class Type { kFile, kDirectory, kSymlink, kHardLink, kOther };
  std::string path{};  // relative, without "." parts or a trailing slash
  Type type = Type::kFile;
  std::uint64_t size = 0;
  unsigned mode = 0;   // permission bits
  std::string link{};  // a symbolic link's target or a hard link's source
};

// The path an archive entry names, relative and clean ("./a//b/" is "a/b"),
// or an error for an absolute path or one with a ".." part. "" is the
// archive's own root folder.
Result<std::string> cleanArchivePath(std::string_view path);

// The path a name from an archive or its manifest names below root, cleaned
// lexically; the one way such a name becomes a path on disk. Unlike
// cleanArchivePath, a ".." that stays below root is resolved. Names with
// "\" or ":", absolute names and names that climb out of root fail with
// "unsafe archive entry"; "" and "." give root itself. Links on disk are not
// looked at.
Result<std::string> confinedArchivePath(const std::string& root, std::string_view name);

// Extracts every entry into dir, which must exist (an empty folder made for
// this, such as a staging folder). Folders get their modes once everything
// is in; regular files keep their permission bits (never set-id bits) and
// times. Devices, FIFOs and sockets are refused. On failure what was
// extracted so far stays in dir for the caller to remove.
Status extractArchive(const ArchiveSource& source, const std::string& dir,
                      const ExtractOptions& options);

// The archive's entries in order, with the same path checks and the entry
// count limit; nothing is written.
// Entries the vet hook skips are not listed.
Result<std::vector<ArchiveEntry>> listArchive(const ArchiveSource& source, ArchiveFormat format,
                                              const ArchiveLimits& limits = {},
                                              const EntryVet& vet = {});

// The bytes of the regular file at path (as cleanArchivePath gives it), or
// an error when it is missing, not a regular file or longer than maxBytes.
Result<std::string> readArchiveFile(const ArchiveSource& source, ArchiveFormat format,
                                    std::string_view path, std::uint64_t maxBytes);

// Reads the data of the entry a walk stands at into buf, up to its size;
// 0 once the entry's data has ended. The read after the last byte also
// checks the entry as a whole (a zip entry's CRC), so a caller that wants
// that check reads until 0.
using ArchiveDataReader = std::function<Result<std::size_t>(char* buf, std::size_t size)>;

// Sees one entry of a walk: its header with path as the archive writes the
// name (nothing cleaned), and a reader of its data.
using EntryVisit = std::function<Status(const ArchiveEntry&, const ArchiveDataReader&)>;

// Hands every entry in archive order to visit; the first error ends the walk.
// Unlike the extractor, the walk checks no path: the caller decides what a
// name means. A zip is read through its central directory, and a name that
// holds a NUL byte, in the central directory or in an entry's own header,
// refuses the archive (errArchiveRefused), since every reader past this point
// would see only the part before the NUL. Nothing is written.
Status walkArchive(const ArchiveSource& source, ArchiveFormat format, const EntryVisit& visit);

}  // namespace qv
