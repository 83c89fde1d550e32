// The marked PATH block in the user's login profiles (~/.zprofile, then
// ~/.bash_profile), so that terminals the user opens find the command-line
// tools the engine installed into its private tool folder.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::runtime {

// <tool root>/bin.
std::string toolBinDir();

// Removes every block from both profiles, then appends one block for the
// current tool folder to each. A missing profile is created with mode 0600.
Status ensurePersistentToolPath();

// Removes every block from both profiles; a missing profile stays missing.
Status removePersistentToolPath();

// The block stripping on a text in memory: line endings become "\n"; every
// line from a start marker through the next end marker goes, and so does a
// lone end marker. A start marker without an end marker after it loses only
// its own line: the lines after it are the user's.
std::string stripPathBlock(std::string_view text);

// The three lines of the block for folder, without a final line break.
std::string pathBlock(std::string_view folder);

// The same two operations on an explicit home folder (the ones above use
// the engine's home).
Status removeUserPath(const std::string& home);
Status ensureUserPath(const std::string& home, const std::string& folder);

}  // namespace qv::runtime
