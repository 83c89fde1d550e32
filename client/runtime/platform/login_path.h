// The marked PATH block in the user's login profiles (~/.zprofile, and the
// one profile a login bash reads: the first of ~/.bash_profile, ~/.bash_login
// and ~/.profile that exists), so that terminals the user opens find the
// command-line tools the engine installed into its private tool folder, and
// login shells that are not interactive (which never reach the rc files'
// block) get the Codex key as well.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::runtime {

// <tool root of home>/bin.
std::string toolBinDir(const std::string& home);

// The block stripping on a text in memory: line endings become "\n"; every
// line from a start marker through the next end marker goes, and so does a
// lone end marker. A start marker without an end marker after it loses only
// its own line: the lines after it are the user's.
std::string stripPathBlock(std::string_view text);

// The lines of the block for folder, without a final line break: the PATH
// line and the loading of the Codex key file, when there is one.
std::string pathBlock(std::string_view folder);

// The profile a login bash of home reads: the first of ~/.bash_profile,
// ~/.bash_login and ~/.profile that exists and can be read, else
// ~/.bash_profile.
std::string bashLoginProfile(const std::string& home);

// The record of the profiles the engine created for its block, in the
// engine's folder of home.
std::string createdProfilesRecord(const std::string& home);

// Removes every block from ~/.zprofile, ~/.bash_profile, ~/.bash_login and
// ~/.profile of home; a missing profile stays missing, and one the engine
// created goes when nothing else is left in it.
Status removeUserPath(const std::string& home);
// Removes every block from the profiles, then appends one block for folder
// to ~/.zprofile and to the profile bash reads. A missing profile is created
// with mode 0600, and ~/.bash_profile only when bash has none of its three: a
// new one would hide the others from bash. Platform::ensurePersistentToolPath
// calls both with the machine's home and tool folder.
Status ensureUserPath(const std::string& home, const std::string& folder);

}  // namespace qv::runtime
