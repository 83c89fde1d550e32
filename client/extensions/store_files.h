// The engine's own extension stores under ~/.quorvantix: one JSON file per
// agent and kind, private to the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/agent.h"

namespace qv::extensions {

// ~/.quorvantix/<kind>/<agent>.json under home.
std::string storePath(const std::string& home, std::string_view kind, core::Agent agent);

// The store's text, or nothing when the file does not exist; any other read
// failure is the operating system's error text.
Result<std::optional<std::string>> readStore(const std::string& path);

// The records of a store that holds one JSON array: an empty array when the
// file does not exist or, where nullIsEmpty, holds the literal null. Text that
// is not JSON, or not an array, fails with corruptText and the file is left
// as it is.
Result<Json> loadStoreArray(const std::string& path, std::string_view corruptText,
                            bool nullIsEmpty);

// Writes the store with mode 0600, creating its folders with mode 0700.
Status writeStore(const std::string& path, std::string_view text);

}  // namespace qv::extensions
