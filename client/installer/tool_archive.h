// Unpacking and checking the archives the installer fetches: the Node.js
// distribution (tar.gz), desktop-app zips (checked here, unpacked by the
// system's own tool) and the exclusive file writes other parts share. No
// entry may land outside its folder, archives keep to fixed size and count
// limits, and no file is ever written over an existing one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::installer {

inline constexpr std::uint64_t kToolArchiveMaxEntries = 30001;
inline constexpr std::uint64_t kToolArchiveMaxBytes = std::uint64_t{4} << 30;
inline constexpr std::uint64_t kArchiveEntryMaxBytes = std::uint64_t{2} << 30;
inline constexpr std::uint64_t kGUIZIPMaxEntries = 200000;
inline constexpr std::uint64_t kGUIZIPMaxBytes = std::uint64_t{20} << 30;
inline constexpr std::uint64_t kGUIZIPEntryMaxBytes = std::uint64_t{8} << 30;
inline constexpr std::uint64_t kGUIZIPMaxLinkBytes = 4096;

// Fills buf with up to its size in bytes; 0 means the source has ended.
using ArchiveReader = std::function<Result<std::size_t>(char* buf, std::size_t size)>;

// Writes exactly size bytes from reader into a new file at path (its folders
// made with mode 0700), with the entry's permission bits plus owner read and
// write. An existing file or link at path fails; so does a reader that ends
// early. Sizes above 2 GiB fail with "archive entry too large".
Status writeArchiveFile(const std::string& path, mode_t mode, const ArchiveReader& reader,
                        std::uint64_t size);

// Copies the whole of source into a new file at target, created the same
// way as writeArchiveFile's.
Status copyToolFile(const std::string& source, const std::string& target, mode_t mode);

// Unpacks a tool archive into target (a fresh folder): format "zip" is a zip
// archive, anything else a gzip-compressed tar archive. Links are refused,
// except the Node.js distribution's bin/npm and bin/npx links, which are
// made, and its bin/corepack link, which is passed over. What was written
// before a failure stays for the caller to remove.
Status extractToolArchive(const std::string& archive, const std::string& target,
                          std::string_view format);

// Checks a desktop-app zip against the folder root it will be unpacked into:
// every entry stays inside, the sizes keep to their limits, every link points
// inside root and no entry is written through a link. Writes nothing.
Status validateGUIZIP(const std::string& zip, const std::string& root);

}  // namespace qv::installer
