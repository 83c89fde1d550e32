// Opening a web address or a file with the desktop's default handler: the
// names it uses. The operation is Platform::openTarget (platform.h).
#pragma once

namespace qv::runtime {

// The program that hands a target to the desktop's default handler.
inline constexpr const char kDefaultOpener[] = "/usr/bin/xdg-open";

// Name of the log that the QUORVANTIX_NO_OPEN=1 test hook of a development
// build appends to, in the machine's temporary folder (TMPDIR, "/tmp" when
// TMPDIR is empty).
inline constexpr const char kOpenedLogName[] = "quorvantix-opened.log";

}  // namespace qv::runtime
