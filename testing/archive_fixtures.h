// Archives that tests build in memory with libarchive's writer, which writes
// names, links and types as given, hostile ones included.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/archive.h"

namespace qv::testing {

// One entry of an archive a test builds.
struct ArchiveItem {
  std::string path;
  mode_t type = AE_IFREG;
  std::string data{};
  std::string link{};  // a symbolic link's target or a hard link's source
  unsigned perm = 0644;
  bool hardLink = false;
  // A tar header's size field claims this many bytes though none follow, to
  // reach the size limits without writing gigabytes.
  std::optional<std::uint64_t> declaredSize{};
};

namespace detail {

inline la_ssize_t appendTo(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Sets a ustar header's size field (12 octal digits at offset 124) and its
// checksum again.
inline void declareSize(std::string& tar, std::size_t header, std::uint64_t size) {
  char field[13];
  std::snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
  tar.replace(header + 124, 12, std::string(field, 11) + '\0');
  tar.replace(header + 148, 8, "        ");
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[header + i]);
  std::snprintf(field, sizeof field, "%06o", sum);
  tar.replace(header + 148, 8, std::string(field, 6) + '\0' + ' ');
}

inline std::string gzip(const std::string& raw) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_write_data(a, raw.data(), raw.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace detail

// The archive's bytes: a zip, or a gzip-compressed tar.
inline std::string buildArchive(ArchiveFormat format, const std::vector<ArchiveItem>& items) {
  const bool zip = format == ArchiveFormat::kZip;
  std::string out;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
    archive_write_set_bytes_in_last_block(a, 1);  // no padding after the end
  } else {
    archive_write_set_format_pax_restricted(a);
    // Unblocked, so each header starts where the output stood when it was
    // written.
    archive_write_set_bytes_per_block(a, 0);
  }
  archive_write_open(a, &out, nullptr, detail::appendTo, nullptr);
  // The zip writer refuses devices, so one goes in as a file and its
  // central directory record is given the real type afterwards.
  std::vector<std::pair<std::string, mode_t>> specials;
  // Where each tar header whose size is to be claimed starts.
  std::vector<std::pair<std::size_t, std::uint64_t>> declared;
  for (const auto& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.path.c_str());
    bool special = zip && it.type == AE_IFCHR;
    if (special) specials.emplace_back(it.path, it.type);
    archive_entry_set_filetype(e, special ? AE_IFREG : it.type);
    archive_entry_set_perm(e, it.perm);
    archive_entry_set_mtime(e, 1700000000, 0);
    if (it.hardLink) {
      archive_entry_set_hardlink(e, it.link.c_str());
    } else if (it.type == AE_IFLNK) {
      archive_entry_set_symlink(e, it.link.c_str());
    }
    if (it.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
    if (it.declaredSize) declared.emplace_back(out.size(), *it.declaredSize);
    EXPECT_GE(archive_write_header(a, e), ARCHIVE_WARN)
        << it.path << ": " << archive_error_string(a);
    if (!it.data.empty()) archive_write_data(a, it.data.data(), it.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  for (const auto& [header, size] : declared) detail::declareSize(out, header, size);
  for (const auto& [path, type] : specials) {
    // A central directory record: signature, then the name at offset 46 and
    // the external attributes (mode in the upper half) at offset 38.
    for (auto at = out.find("PK\x01\x02"); at != std::string::npos;
         at = out.find("PK\x01\x02", at + 4)) {
      if (out.compare(at + 46, path.size(), path) != 0) continue;
      unsigned mode = type | 0644;
      out[at + 40] = static_cast<char>(mode & 0xff);
      out[at + 41] = static_cast<char>(mode >> 8);
    }
  }
  return zip ? out : detail::gzip(out);
}

}  // namespace qv::testing
