/*
 * Reads zip and tar.gz archives with a libarchive loaded at run time, and writes entries to disk
 * itself through open folder descriptors. openArchive sets up a reader; forEachEntry passes each
 * header through the vet hook, the entry count and path cleaning before a visitor gets it.
 * Extraction, listing and single-file reads are visitors on that loop, and the Extractor reaches
 * parent folders through its Target. walkArchive has its own loop without path checks, preceded by
 * checkZipNames for a zip. A reader only moves forward, so an entry's data must be read before the
 * next header is fetched.
 */
#include "base/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/shared_library.h"

namespace qv {
namespace {

// The libarchive functions this file calls.
// clang-format off
#define QV_ARCHIVE_FUNCTIONS(X, P) \
  X(P, read_new) \
  X(P, read_free) \
  X(P, read_support_format_zip) \
  X(P, read_support_format_zip_seekable) \
  X(P, read_support_filter_gzip) \
  X(P, read_support_format_tar) \
  X(P, read_open_memory) \
  X(P, read_open_fd) \
  X(P, read_next_header) \
  X(P, read_data_block) \
  X(P, read_data) \
  X(P, error_string) \
  X(P, entry_pathname) \
  X(P, entry_filetype) \
  X(P, entry_perm) \
  X(P, entry_size) \
  X(P, entry_size_is_set) \
  X(P, entry_symlink) \
  X(P, entry_hardlink) \
  X(P, entry_mtime) \
  X(P, entry_mtime_nsec) \
  X(P, entry_mtime_is_set)
// clang-format on

QV_LIBRARY_TABLE(Libarchive, archive_, QV_ARCHIVE_FUNCTIONS);

// libarchive, opened by the first archive read; the same answer for every
// later call (see base/shared_library.h).
const Result<Libarchive>& archiveLibrary() {
  // A function-local static is initialised once even when several threads arrive together, and a
  // failed load is kept like a good one.
  static const Result<Libarchive> loaded = SharedLibrary::load<Libarchive>(QV_ARCHIVE_SONAME);
  return loaded;
}

// The functions, for code that holds an archive opened by them.
const Libarchive& lib() { return *archiveLibrary(); }

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// An archive being read, with the descriptor of its file when it is read
// from one; the reader goes before the descriptor is closed.
class OpenArchive {
 public:
  OpenArchive(ArchivePtr a, int fd) : a_(std::move(a)), fd_(fd) {}
  // The moved-from object is left with -1, so its destructor does not close the descriptor a
  // second time.
  OpenArchive(OpenArchive&& other) noexcept
      : a_(std::move(other.a_)), fd_(std::exchange(other.fd_, -1)) {}
  // A memberwise assignment would overwrite fd_ without closing it.
  OpenArchive& operator=(OpenArchive&&) = delete;
  ~OpenArchive() {
    // Members are destroyed only after this body has run, so without the explicit reset the
    // descriptor would be closed while the reader still held it.
    a_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  archive* get() const { return a_.get(); }

 private:
  ArchivePtr a_;
  int fd_;
};

// Tags the error with errArchiveRefused, so callers can tell an archive refused for its content
// from a damaged one or a failed system call.
std::unexpected<Error> refuse(std::string message) {
  return fail(std::move(message), &errArchiveRefused);
}

// seekableZip reads a zip through its central directory instead of its local
// headers, for callers that checked the names stored there.
Result<OpenArchive> openArchive(const ArchiveSource& source, ArchiveFormat format,
                                bool seekableZip = false) {
  // Has to come before the first lib() call, because lib() dereferences the result without looking
  // at it.
  if (const auto& loaded = archiveLibrary(); !loaded)
    return fail("archive reader unavailable: " + loaded.error().message());
  ArchivePtr a(lib().read_new(), lib().read_free);
  if (!a) return fail("archive reader unavailable");
  if (format == ArchiveFormat::kZip) {
    if (seekableZip)
      lib().read_support_format_zip_seekable(a.get());
    else
      lib().read_support_format_zip(a.get());
  } else {
    lib().read_support_filter_gzip(a.get());
    lib().read_support_format_tar(a.get());
  }
  const std::string notArchive =
      format == ArchiveFormat::kZip ? "not a zip archive" : "not a tar.gz archive";
  // A file is opened as every reader opens one, so a pipe or a device named
  // like an archive is refused at once rather than waited on.
  int fd = -1;
  // Both failures, no such file and no such format, give the same message.
  if (!source.inMemory && (fd = openRegularFile(source.path)) < 0) return fail(notArchive);
  // From here on opened owns the descriptor, so every later return closes it. For an archive in
  // memory fd is still -1 and nothing is closed.
  OpenArchive opened(std::move(a), fd);
  int rc = source.inMemory
               ? lib().read_open_memory(opened.get(), source.bytes.data(), source.bytes.size())
               : lib().read_open_fd(opened.get(), fd, 1 << 16);
  if (rc != ARCHIVE_OK) return fail(notArchive);
  return opened;
}

// The hard link test comes first, because a hard link's header may also carry the file type of a
// regular file.
ArchiveEntry::Type typeOf(archive_entry* e) {
  if (lib().entry_hardlink(e) != nullptr) return ArchiveEntry::Type::kHardLink;
  switch (lib().entry_filetype(e)) {
    case AE_IFREG:
      return ArchiveEntry::Type::kFile;
    case AE_IFDIR:
      return ArchiveEntry::Type::kDirectory;
    case AE_IFLNK:
      return ArchiveEntry::Type::kSymlink;
    default:
      return ArchiveEntry::Type::kOther;
  }
}

// Walks through the entries, handing each header to visit; stops at the
// first failure. visit may read the entry's data.
// The entry as its header describes it; path is the name as written.
ArchiveEntry describe(archive_entry* e, const char* name) {
  // A negative size becomes 0; cast directly, -1 would turn into 18446744073709551615. The mode
  // keeps the set-id and sticky bits here, so a vet hook can see them, while the extractor masks
  // them off.
  ArchiveEntry entry{
      .path = name != nullptr ? name : "",
      .type = typeOf(e),
      .size = static_cast<std::uint64_t>(std::max<la_int64_t>(lib().entry_size(e), 0)),
      .mode = static_cast<unsigned>(lib().entry_perm(e)) & 07777};
  const char* link = entry.type == ArchiveEntry::Type::kHardLink ? lib().entry_hardlink(e)
                                                                 : lib().entry_symlink(e);
  // For an entry that is no link the pointer is null and link stays empty.
  if (link != nullptr) entry.link = link;
  return entry;
}

// The shared loop for extracting, listing and finding one file. The hook sees the raw name first;
// a skipped entry still counts towards maxEntries, but its path is never checked, so a caller can
// pass over names that cleanArchivePath would refuse. visit gets the cleaned path and ends the
// walk by returning an error.
template <class Visit>
Status forEachEntry(archive* a, const ArchiveLimits& limits, const EntryVet& vet, Visit visit) {
  std::uint64_t count = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = lib().read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) return ok();
    // A warning still leaves a usable header, so the walk goes on; any other result ends it.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail("archive is damaged");
    const char* name = lib().entry_pathname(e);
    EntryChoice choice = EntryChoice::kExtract;
    if (vet) {
      QV_ASSIGN_OR_RETURN(choice, vet(describe(e, name)));
    }
    if (++count > limits.maxEntries) return refuse("archive has too many entries");
    if (choice == EntryChoice::kSkip) continue;
    QV_ASSIGN_OR_RETURN(std::string path, cleanArchivePath(name != nullptr ? name : ""));
    QV_TRY(visit(e, std::move(path), choice));
  }
}

// Drops the first n parts of a clean path; nullopt when nothing is left.
std::optional<std::string> stripped(const std::string& path, int n) {
  // at is where the remaining path starts. With n = 1, "tool-1/bin/x" has its first slash at 6, so
  // at becomes 7 and "bin/x" is left; "tool-1" has no slash and gives nullopt.
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) {
    auto slash = path.find('/', at);
    if (slash == std::string::npos) return std::nullopt;
    at = slash + 1;
  }
  if (at >= path.size()) return std::nullopt;
  return path.substr(at);
}

// The folder being extracted into, reached only through real folders: every
// step opens the next part with O_NOFOLLOW, so no entry is ever written
// through a link, whatever links came before it.
class Target {
 public:
  ~Target() {
    // cachedFd_ comes from a dup of root_ or from openat, never from root_ itself, so the two
    // closes cannot hit the same descriptor.
    if (cachedFd_ >= 0) ::close(cachedFd_);
    if (root_ >= 0) ::close(root_);
  }

  Status open(const std::string& dir) {
    dir_ = dir;
    // dir is the caller's own path, so a link in it is followed; O_NOFOLLOW applies to the parts
    // below it.
    root_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_ < 0) return fail(errnoText("open", dir, errno));
    return ok();
  }

  // The folder that holds path (made when missing) and the last part's name.
  // The returned descriptor belongs to the target.
  Result<std::pair<int, std::string>> parentOf(const std::string& path, bool create) {
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    if (folder.empty()) return std::pair{root_, name};
    // Entries of one folder often follow each other, and this saves walking down from the root
    // again for each of them.
    if (cachedFd_ >= 0 && cached_ == folder) return std::pair{cachedFd_, name};
    // Works on a duplicate, so the loop can close every descriptor it leaves behind while root_
    // stays open.
    int fd = ::dup(root_);
    if (fd < 0) return fail(errnoText("open", dir_, errno));
    for (auto piece : pathParts(folder)) {
      std::string part(piece);
      int child = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0 && errno == ENOENT && create) {
        // EEXIST is accepted because the part may have appeared since the openat above; the second
        // openat then decides whether it is a real folder.
        if (::mkdirat(fd, part.c_str(), madeMode_) == 0) {
          // Exactly the mode asked for, whatever the umask.
          (void)::fchmodat(fd, part.c_str(), madeMode_, 0);
        } else if (errno != EEXIST) {
          ::close(fd);
          return fail(errnoText("create", dir_ + "/" + folder, errno));
        }
        child = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (child < 0) {
        // These are the errors openat gives when the part is a symbolic link or something other
        // than a folder. They make it the archive's fault, hence refuse; the rest are plain system
        // errors.
        bool link = errno == ELOOP || errno == ENOTDIR;
        ::close(fd);
        if (link) return refuse("archive entry passes through a link or file: " + path);
        return fail(errnoText("open", dir_ + "/" + folder, errno));
      }
      ::close(fd);
      fd = child;
    }
    // This closes the descriptor an earlier call returned. A caller must be done with one result
    // before asking for another folder, or dup it first as hardLink does.
    if (cachedFd_ >= 0) ::close(cachedFd_);
    cached_ = folder;
    cachedFd_ = fd;
    return std::pair{fd, name};
  }

  const std::string& dir() const { return dir_; }
  // The mode of folders made on the way to an entry.
  void setMadeMode(mode_t mode) { madeMode_ = mode; }

 private:
  std::string dir_;
  // Applies only to folders that entries imply. If such a folder also has an entry of its own,
  // Extractor::folder records that entry's mode and run applies it at the end.
  mode_t madeMode_ = 0755;
  int root_ = -1;
  // The folder path cachedFd_ stands for; the two change together, and the path means nothing
  // while cachedFd_ is -1.
  std::string cached_;
  int cachedFd_ = -1;
};

// Refuses any ".." part, even in "a/../b", which looks harmless as text: if "a" is itself a link,
// ".." leads to the parent of wherever it points. "lib/x" passes; "/lib/x" and "../x" do not.
bool linkTargetInside(std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto parts = pathParts(target);
  return std::find(parts.begin(), parts.end(), "..") == parts.end();
}

// Extracts one archive in a single run. total_ and folders_ build up over the entries and are not
// reset, so an object serves one run only.
class Extractor {
 public:
  Extractor(archive* a, const ExtractOptions& options) : a_(a), options_(options) {}

  Status run(const std::string& dir) {
    QV_TRY(target_.open(dir));
    // Must be set before the walk, since parentOf makes folders from the first entry on.
    if (options_.privateModes) target_.setMadeMode(0700);
    QV_TRY(forEachEntry(a_, options_.limits, options_.vet,
                        [&](archive_entry* e, std::string path, EntryChoice choice) {
                          return entry(e, std::move(path), choice);
                        }));
    // Folder modes last, deepest first, so a folder without write permission
    // does not stop what goes into it.
    std::sort(folders_.begin(), folders_.end(),
              [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
    // A folder's path is longer than that of any folder above it, so sorting by length puts "a/b"
    // before "a". create is false below because folder() has already made every path listed here.
    for (const auto& [path, mode] : folders_) {
      QV_ASSIGN_OR_RETURN(auto parent, target_.parentOf(path, false));
      if (::fchmodat(parent.first, parent.second.c_str(), mode, 0) != 0)
        return fail(errnoText("chmod", target_.dir() + "/" + path, errno));
    }
    return ok();
  }

 private:
  Status entry(archive_entry* e, std::string path, EntryChoice choice) {
    if (options_.stripComponents > 0) {
      auto rest = stripped(path, options_.stripComponents);
      // An entry with too few parts, such as the top folder itself, is passed over without an
      // error.
      if (!rest) return ok();
      path = std::move(*rest);
    }
    if (path.empty()) return ok();  // the archive's own root folder
    auto type = typeOf(e);
    // Drops the set-id and sticky bits: 04755 becomes 0755.
    mode_t perm = static_cast<mode_t>(lib().entry_perm(e)) & 0777;
    switch (type) {
      case ArchiveEntry::Type::kDirectory:
        return folder(path, perm);
      case ArchiveEntry::Type::kFile:
        return file(e, path, perm);
      case ArchiveEntry::Type::kSymlink:
        // kMakeLink matters for symbolic links only; on every other type it acts like kExtract.
        return choice == EntryChoice::kMakeLink ? checkedLink(e, path) : symlink(e, path);
      case ArchiveEntry::Type::kHardLink:
        return hardLink(e, path);
      case ArchiveEntry::Type::kOther:
        break;
    }
    return refuse("archive holds a device or special file: " + path);
  }

  Status folder(const std::string& path, mode_t perm) {
    QV_ASSIGN_OR_RETURN(auto parent, target_.parentOf(path, true));
    auto [fd, name] = parent;
    // Starts as 0700 so that later entries can be put inside; the recorded mode is applied by run.
    if (::mkdirat(fd, name.c_str(), 0700) != 0) {
      struct stat st {};
      // A folder that is already there is fine, as an earlier entry may have implied it.
      // AT_SYMLINK_NOFOLLOW keeps a link to a folder from passing for one.
      if (errno != EEXIST || ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode))
        return refuse("archive entry twice or in the way: " + path);
    }
    // The owner always gets full access: 0555 is stored as 0755, and privateModes gives 0700
    // whatever the archive says.
    folders_.emplace_back(path, options_.privateModes ? S_IRWXU : perm | S_IRWXU);
    return ok();
  }

  Status file(archive_entry* e, const std::string& path, mode_t perm) {
    const auto& limits = options_.limits;
    // Turns down an oversized entry before anything is created. The declared size may be absent or
    // too small, so the loop below checks again against the real data.
    if (lib().entry_size_is_set(e) && lib().entry_size(e) > 0 &&
        static_cast<std::uint64_t>(lib().entry_size(e)) > limits.maxEntryBytes)
      return refuse("archive entry too large: " + path);
    QV_ASSIGN_OR_RETURN(auto parent, target_.parentOf(path, true));
    auto [dirFd, name] = parent;
    // O_EXCL makes this fail on anything already at the name, a link included, so no earlier entry
    // is overwritten. The file stays 0600 until its content is complete.
    int fd =
        ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) return refuse("archive entry twice or in the way: " + path);
    if (fd < 0) return fail(errnoText("create", target_.dir() + "/" + path, errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};

    // The furthest byte reached so far, which is the file's length up to now rather than the
    // number of bytes written.
    std::uint64_t end = 0;
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc;
    while ((rc = lib().read_data_block(a_, &buf, &size, &offset)) == ARCHIVE_OK) {
      std::uint64_t last = static_cast<std::uint64_t>(offset) + size;
      if (last > limits.maxEntryBytes) return refuse("archive entry too large: " + path);
      // Gaps count towards the total as well. A 100-byte block at 0 and another at 4096 move end
      // to 100 and then 4196, so total_ grows by 4196, not 200.
      if (last > end) {
        total_ += last - end;
        end = last;
      }
      if (total_ > limits.maxTotalBytes) return refuse("archive too large");
      const char* p = static_cast<const char*>(buf);
      std::size_t done = 0;
      // pwrite may take only part of a block, so it repeats from where it stopped. Writing at the
      // block's own offset leaves the gaps between blocks as holes.
      while (done < size) {
        ssize_t n = ::pwrite(fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(errnoText("write", target_.dir() + "/" + path, errno));
        done += static_cast<std::size_t>(n);
      }
    }
    // Only the end of the data counts as success; even a warning from read_data_block fails the
    // entry.
    if (rc != ARCHIVE_EOF) return fail("archive is damaged: " + path);
    // A sparse file may end in a hole.
    if (lib().entry_size_is_set(e) && lib().entry_size(e) > static_cast<la_int64_t>(end)) {
      auto whole = static_cast<std::uint64_t>(lib().entry_size(e));
      // The closing hole is charged like data: a declared size of 10000 with end at 4196 adds 5804
      // before ftruncate extends the file.
      total_ += whole - end;
      if (total_ > limits.maxTotalBytes) return refuse("archive too large");
      if (::ftruncate(fd, static_cast<off_t>(whole)) != 0)
        return fail(errnoText("write", target_.dir() + "/" + path, errno));
    }
    if (options_.privateModes) perm |= S_IRUSR | S_IWUSR;
    // Sets the mode on the open descriptor, so the umask has no say and the name is not looked up
    // again.
    if (::fchmod(fd, perm) != 0) return fail(errnoText("chmod", target_.dir() + "/" + path, errno));
    if (lib().entry_mtime_is_set(e)) {
      // UTIME_OMIT leaves the access time alone; only the modification time comes from the
      // archive.
      timespec times[2] = {{0, UTIME_OMIT}, {lib().entry_mtime(e), lib().entry_mtime_nsec(e)}};
      ::futimens(fd, times);  // a time that cannot be set is no reason to fail
    }
    return ok();
  }

  // A link the vet hook has vouched for: its text is kept as it stands.
  Status checkedLink(archive_entry* e, const std::string& path) {
    // options_.links is not consulted on this path, and neither is linkTargetInside: the hook's
    // kMakeLink replaces both. A name already in use is reported as an ordinary failure here, not
    // as a refusal.
    const char* raw = lib().entry_symlink(e);
    std::string target = raw != nullptr ? raw : "";
    QV_ASSIGN_OR_RETURN(auto parent, target_.parentOf(path, true));
    int rc;
    do {
      rc = ::symlinkat(target.c_str(), parent.first, parent.second.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
      return fail("symlink " + target + " " + target_.dir() + "/" + path + ": " +
                  std::strerror(errno));
    return ok();
  }

  Status symlink(archive_entry* e, const std::string& path) {
    const char* raw = lib().entry_symlink(e);
    std::string target = raw != nullptr ? raw : "";
    if (options_.links != LinkRule::kInside) return refuse("archive holds a link: " + path);
    // The target is checked as text only, so it need not exist yet and may be an entry that comes
    // later.
    if (!linkTargetInside(target)) return refuse("archive link leaves the folder: " + path);
    QV_ASSIGN_OR_RETURN(auto parent, target_.parentOf(path, true));
    if (::symlinkat(target.c_str(), parent.first, parent.second.c_str()) != 0) {
      if (errno == EEXIST) return refuse("archive entry twice or in the way: " + path);
      return fail(errnoText("create", target_.dir() + "/" + path, errno));
    }
    return ok();
  }

  Status hardLink(archive_entry* e, const std::string& path) {
    if (options_.links != LinkRule::kInside) return refuse("archive holds a link: " + path);
    const char* raw = lib().entry_hardlink(e);
    // A hard link names its source by its path in the archive, so it goes through the same
    // cleaning and stripping as entry paths do. With one part stripped, "tool-1/bin/x" is looked
    // for at "bin/x".
    auto source = cleanArchivePath(raw != nullptr ? raw : "");
    if (!source || source->empty()) return refuse("archive link leaves the folder: " + path);
    std::string from = *source;
    if (options_.stripComponents > 0) {
      auto rest = stripped(from, options_.stripComponents);
      if (!rest) return refuse("archive link leaves the folder: " + path);
      from = std::move(*rest);
    }
    // Both ends are reached through real folders; the source must be a
    // regular file this extraction made.
    QV_ASSIGN_OR_RETURN(auto src, target_.parentOf(from, false));
    // The parentOf call for the destination may close the descriptor behind src, so the source
    // folder needs a duplicate of its own.
    int srcFd = ::dup(src.first);
    if (srcFd < 0) return fail(errnoText("open", target_.dir(), errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{srcFd};
    struct stat st {};
    // Without following links, so a symbolic link as the source is refused, as is a source that
    // has not been extracted yet.
    if (::fstatat(srcFd, src.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return refuse("archive link leaves the folder: " + path);
    QV_ASSIGN_OR_RETURN(auto dst, target_.parentOf(path, true));
    if (::linkat(srcFd, src.second.c_str(), dst.first, dst.second.c_str(), 0) != 0) {
      if (errno == EEXIST) return refuse("archive entry twice or in the way: " + path);
      return fail(errnoText("link", target_.dir() + "/" + path, errno));
    }
    return ok();
  }

  archive* a_;
  const ExtractOptions& options_;
  Target target_;
  // Bytes over all files of the archive, holes included, held against maxTotalBytes.
  std::uint64_t total_ = 0;
  // Paths and final modes of folders that have entries, kept until the walk is over.
  std::vector<std::pair<std::string, mode_t>> folders_;
};

// Random access to an archive's bytes, from a file or from memory.
class ByteSource {
 public:
  // A file that cannot be opened leaves the size at 0, which checkZipNames then reports as not a
  // zip. source is kept by reference and must outlive this object.
  explicit ByteSource(const ArchiveSource& source) : source_(source) {
    if (source.inMemory) {
      size_ = source.bytes.size();
      return;
    }
    fd_ = openRegularFile(source.path);
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~ByteSource() {
    if (fd_ >= 0) ::close(fd_);
  }
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  std::uint64_t size() const { return size_; }

  // Exactly n bytes at offset, or nothing when they are not all there.
  std::optional<std::string> read(std::uint64_t offset, std::uint64_t n) const {
    // Written as a subtraction because offset + n could wrap around for values taken from the
    // archive. It also bounds the string allocated below by the file's size.
    if (offset > size_ || n > size_ - offset) return std::nullopt;
    if (source_.inMemory) return std::string(source_.bytes.substr(offset, n));
    std::string out(n, '\0');
    std::uint64_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      // 0 means the file has become shorter since its size was taken.
      if (got <= 0) return std::nullopt;
      done += static_cast<std::uint64_t>(got);
    }
    return out;
  }

 private:
  const ArchiveSource& source_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Reads an unsigned little-endian number, highest byte first: the bytes 34 12 (hex) give 0x12 and
// then 0x1234. The caller makes sure that at + bytes lies within b.
std::uint64_t little(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Checks every name a zip stores, in the central directory and in each
// entry's own header, for a NUL byte. libarchive hands names on as C
// strings, so a NUL would silently cut a name such as "SKILL.md\0/../../x"
// to something harmless-looking. A zip whose directory cannot be found or
// read is refused as not a zip.
Status checkZipNames(const ArchiveSource& source) {
  ByteSource in(source);
  const std::uint64_t size = in.size();
  constexpr std::uint64_t kEnd = 22;
  if (size < kEnd) return fail("not a zip archive");
  // The end record is 22 bytes plus a comment whose length is a 16-bit field, so it starts within
  // the last 65557 bytes.
  const std::uint64_t window = std::min<std::uint64_t>(size, kEnd + 65535);
  auto tail = in.read(size - window, window);
  if (!tail) return fail("not a zip archive");
  // The last end record, as libarchive finds it.
  std::size_t at = std::string::npos;
  // Searches backwards from the last place where 22 bytes still fit. With a tail of exactly 22
  // bytes, i starts at 1 and the body runs once, with 0.
  for (std::size_t i = tail->size() - kEnd + 1; i-- > 0;) {
    if (tail->compare(i, 4, "PK\x05\x06") == 0) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return fail("not a zip archive");
  const std::uint64_t endAt = size - window + at;
  std::uint64_t entries = little(*tail, at + 10, 2);
  std::uint64_t dirSize = little(*tail, at + 12, 4);
  std::uint64_t dirAt = little(*tail, at + 16, 4);
  // A zip64 archive has a 20-byte locator right before the end record. It points to a larger
  // record whose 64-bit values replace all three read above.
  if (endAt >= 20) {
    auto locator = in.read(endAt - 20, 20);
    if (locator && locator->compare(0, 4, "PK\x06\x07") == 0) {
      auto end64 = in.read(little(*locator, 8, 8), 56);
      if (!end64 || end64->compare(0, 4, "PK\x06\x06") != 0) return fail("not a zip archive");
      entries = little(*end64, 32, 8);
      dirSize = little(*end64, 40, 8);
      dirAt = little(*end64, 48, 8);
    }
  }
  // read refuses a range outside the archive, so a made-up dirSize fails here instead of causing a
  // huge allocation.
  auto dir = in.read(dirAt, dirSize);
  if (!dir) return fail("not a zip archive");
  std::size_t pos = 0;
  // entries comes from the archive and may be any number, but each round needs at least 46 more
  // bytes of dir, so the loop ends with the directory.
  for (std::uint64_t n = 0; n < entries; ++n) {
    if (pos + 46 > dir->size() || dir->compare(pos, 4, "PK\x01\x02") != 0)
      return fail("not a zip archive");
    const std::size_t nameLen = little(*dir, pos + 28, 2);
    const std::size_t extraLen = little(*dir, pos + 30, 2);
    const std::size_t commentLen = little(*dir, pos + 32, 2);
    if (pos + 46 + nameLen + extraLen + commentLen > dir->size()) return fail("not a zip archive");
    std::string_view name(dir->data() + pos + 46, nameLen);
    if (name.find('\0') != std::string_view::npos)
      return refuse("archive entry name holds a NUL byte");
    std::uint64_t localAt = little(*dir, pos + 42, 4);
    // All ones in the 32-bit field means that the real offset is in the zip64 extra field.
    if (localAt == 0xffffffff) {
      // The zip64 extra field holds, in order, the sizes that overflowed and
      // then the header's offset.
      std::size_t skip = (little(*dir, pos + 24, 4) == 0xffffffff ? 8 : 0) +
                         (little(*dir, pos + 20, 4) == 0xffffffff ? 8 : 0);
      std::string_view extra(dir->data() + pos + 46 + nameLen, extraLen);
      // Each field is a 2-byte id, a 2-byte length and its data. If both sizes overflowed, skip is
      // 16 and the offset is the 8 bytes at e + 20. The conditions keep the read inside both the
      // field and the extra data.
      for (std::size_t e = 0; e + 4 <= extra.size();) {
        std::size_t len = little(extra, e + 2, 2);
        if (little(extra, e, 2) == 1 && e + 4 + skip + 8 <= extra.size() && skip + 8 <= len) {
          localAt = little(extra, e + 4 + skip, 8);
          break;
        }
        e += 4 + len;
      }
    }
    // The fixed part of a local header is 30 bytes, with the name's length at 26 and the name
    // right after it. This copy of the name may differ from the one in the directory, so it is
    // checked separately.
    auto local = in.read(localAt, 30);
    if (!local || local->compare(0, 4, "PK\x03\x04") != 0) return fail("not a zip archive");
    auto localName = in.read(localAt + 30, little(*local, 26, 2));
    if (!localName) return fail("not a zip archive");
    if (localName->find('\0') != std::string::npos)
      return refuse("archive entry name holds a NUL byte");
    pos += 46 + nameLen + extraLen + commentLen;
  }
  return ok();
}

}  // namespace

Status walkArchive(const ArchiveSource& source, ArchiveFormat format, const EntryVisit& visit) {
  // A zip is read by the central directory's reader only, the one whose
  // names were checked.
  if (format == ArchiveFormat::kZip) QV_TRY(checkZipNames(source));
  // For tar.gz openArchive ignores the flag.
  QV_ASSIGN_OR_RETURN(auto a, openArchive(source, format, /*seekableZip=*/true));
  for (;;) {
    archive_entry* e = nullptr;
    int rc = lib().read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return ok();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail("archive is damaged");
    const char* name = lib().entry_pathname(e);
    ArchiveEntry entry = describe(e, name);
    // The reader refers to this round's entry and to the archive's current position, so visit must
    // not keep it for later. Data that visit leaves unread is skipped by the next
    // read_next_header.
    ArchiveDataReader reader = [&](char* buf, std::size_t size) -> Result<std::size_t> {
      la_ssize_t n = lib().read_data(a.get(), buf, size);
      if (n < 0) {
        const char* why = lib().error_string(a.get());
        return fail("archive is damaged: " + entry.path +
                    (why != nullptr ? std::string(": ") + why : ""));
      }
      return static_cast<std::size_t>(n);
    };
    QV_TRY(visit(entry, reader));
  }
}

// Works part by part on the text alone. Any ".." is refused, so "a/../b" fails although it would
// stay inside; see confinedArchivePath for the rule that resolves it.
Result<std::string> cleanArchivePath(std::string_view path) {
  if (!path.empty() && path.front() == '/')
    return refuse("archive entry with an absolute path: " + std::string(path));
  std::string out;
  for (auto part : pathParts(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return refuse("archive entry with an unsafe path: " + std::string(path));
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

Result<std::string> confinedArchivePath(const std::string& root, std::string_view name) {
  if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos ||
      name.starts_with("/"))
    return fail("unsafe archive entry");
  // Root is cleaned too, so that both paths have the same form when they are compared. With root
  // "/srv/app", "a/../b" gives "/srv/app/b", while "../x" gives "/srv/x" and fails. These errors
  // do not carry errArchiveRefused.
  std::string base = cleanPath(root);
  std::string target = cleanPath(root + "/" + std::string(name));
  if (!cleanPathInside(base, target)) return fail("unsafe archive entry");
  return target;
}

Status extractArchive(const ArchiveSource& source, const std::string& dir,
                      const ExtractOptions& options) {
  // Without the seekable flag a zip is read here by its local headers, from front to back.
  QV_ASSIGN_OR_RETURN(auto a, openArchive(source, options.format));
  Extractor extractor(a.get(), options);
  return extractor.run(dir);
}

Result<std::vector<ArchiveEntry>> listArchive(const ArchiveSource& source, ArchiveFormat format,
                                              const ArchiveLimits& limits, const EntryVet& vet) {
  QV_ASSIGN_OR_RETURN(auto a, openArchive(source, format));
  std::vector<ArchiveEntry> out;
  QV_TRY(forEachEntry(a.get(), limits, vet,
                      [&](archive_entry* e, std::string path, EntryChoice) -> Status {
                        // Passing no name leaves path empty for the cleaned one to fill. An entry
                        // for the archive's own root is therefore listed with the path "", whereas
                        // the extractor passes over it.
                        ArchiveEntry entry = describe(e, nullptr);
                        entry.path = std::move(path);
                        out.push_back(std::move(entry));
                        return ok();
                      }));
  return out;
}

Result<std::string> readArchiveFile(const ArchiveSource& source, ArchiveFormat format,
                                    std::string_view path, std::uint64_t maxBytes) {
  QV_ASSIGN_OR_RETURN(auto a, openArchive(source, format));
  // The walk stops with this kind once the file was read.
  static const Sentinel kFound{"found"};
  // Set only after the whole file has been read, so an empty file still counts as found and a
  // partial one never does.
  std::optional<std::string> found;
  Status walked =
      forEachEntry(a.get(), {}, {}, [&](archive_entry* e, std::string name, EntryChoice) -> Status {
        // name is already cleaned, so a path written as "./a" matches nothing. The first entry
        // with the name decides, even when it is not a regular file.
        if (name != path) return ok();
        if (typeOf(e) != ArchiveEntry::Type::kFile)
          return fail("archive entry is not a file: " + name);
        std::string bytes;
        char buf[1 << 14];
        for (;;) {
          la_ssize_t n = lib().read_data(a.get(), buf, sizeof buf);
          if (n < 0) return fail("archive is damaged: " + name);
          if (n == 0) break;
          // Checked before appending, so bytes never holds more than maxBytes.
          if (bytes.size() + static_cast<std::size_t>(n) > maxBytes)
            return refuse("archive entry too large: " + name);
          bytes.append(buf, static_cast<std::size_t>(n));
        }
        found = std::move(bytes);
        return fail("", &kFound);
      });
  // Has to be looked at before walked, which holds the kFound error after a successful read.
  if (found) return std::move(*found);
  QV_TRY(walked);
  return fail("archive has no entry " + std::string(path));
}

}  // namespace qv
