// Claude Code's per-user state file (Paths::ClaudeState: ~/.claude.json, or
// the one in CLAUDE_CONFIG_DIR when that names Claude Code's folder): the one
// place that reads and rewrites it, and the onboarding flag the engine sets
// when it connects Claude Code.
//
// Several parts of the engine rewrite this file (the onboarding flag here,
// the MCP projection of the extensions). Every writer holds the file's own
// lock (Paths::fileLock) and reads the file afresh under it, so no writer's
// change is lost to another's stale copy.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/result.h"
#include "core/core.h"
#include "core/pyjson.h"

namespace qv::runtime {

// ~/.quorvantix/claude-onboarding-backup.json under home.
std::string claudeOnboardingBackupPath(const std::string& home);

// The lock every reader-modifier-writer of the state file holds: the file's
// own lock, which the MCP projection of the extensions takes as well.
std::recursive_mutex& claudeJSONMutex(const core::Paths& paths);

// What an edit of the state file saw when the file was read.
struct ClaudeJSONRead {
  bool existed = false;  // the file could be read (false: it did not exist)
};

// Under claudeJSONMutex: reads the state file (missing or blank: an empty
// object), hands the top object to edit, and writes it back when edit
// returns true. A read failure other than a missing file, content that is
// not a JSON object, and the edit's own error are returned without writing.
// The literal null is left alone: edit is not called and nothing is written.
//
// The file is written whole: keys in ascending byte order at every level,
// two-space indentation, final line feed, numbers with their literal text,
// and <, >, &, U+2028, U+2029 inside texts as \u escapes. Mode 0600; a
// symbolic link at the path is written through to its target.
Status updateClaudeJSON(
    const core::Paths& paths,
    const std::function<Result<bool>(core::jsonObject& top, const ClaudeJSONRead& read)>& edit);

// The file's text for a top object, in the form above.
std::string renderClaudeJSON(const core::jsonObject& top);

// Marks Claude Code's first-run onboarding as done (hasCompletedOnboarding =
// true). Before the first change it records the previous state in the
// onboarding backup; when that record cannot be written the flag is left
// unchanged, so the user's state can always be put back.
Status ensureClaudeOnboarding(const core::Paths& paths);

// ~/.quorvantix/claude-console-key.json under home: the primaryApiKey of
// the state file (what Claude Code's Console login stores), kept here while
// Claude Code is connected.
std::string claudeConsoleKeyRecordPath(const std::string& home);

// Moves the user's primaryApiKey out of the state file into its record
// (0600, written before the state file changes, so a kill leaves the key in
// one of the two places): Claude Code sends it beside the relay key. A state
// file without the key, missing, or not a JSON object Claude Code could read
// holds nothing to set aside. A key the user set again after an earlier set-
// aside replaces the record's.
Status setAsideClaudeConsoleKey(const core::Paths& paths);

// True while a Console key is set aside.
bool claudeConsoleKeySetAside(const std::string& home);

// Puts the set-aside key back into the state file, unless the user logged in
// again meanwhile (their new key stays), and drops the record. When the
// state file cannot be read or is no object the record stays for a later
// restore and the error is returned.
Status putBackClaudeConsoleKey(const core::Paths& paths);

// Puts the recorded onboarding state back and drops the record. A flag that
// is no longer true was changed by someone else and is left alone.
Status restoreClaudeOnboarding(const core::Paths& paths);

}  // namespace qv::runtime
