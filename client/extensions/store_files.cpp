#include "extensions/store_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/paths.h"
#include "core/core.h"

namespace qv::extensions {

std::string storePath(const std::string& home, std::string_view kind, core::Agent agent) {
  return core::joinPath(
      home, ".quorvantix/" + std::string(kind) + "/" + std::string(core::agentId(agent)) + ".json");
}

Result<std::optional<std::string>> readStore(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>{};
  QV_ASSIGN_OR_RETURN(std::string text, core::readText(path));
  return std::optional<std::string>(std::move(text));
}

Result<Json> loadStoreArray(const std::string& path, std::string_view corruptText,
                            bool nullIsEmpty) {
  QV_ASSIGN_OR_RETURN(auto text, readStore(path));
  if (!text) return Json::array();
  auto doc = parseJson(*text);
  if (!doc) return fail(std::string(corruptText));
  if (doc->is_null() && nullIsEmpty) return Json::array();
  if (!doc->is_array()) return fail(std::string(corruptText));
  return std::move(*doc);
}

Status writeStore(const std::string& path, std::string_view text) {
  const std::string dir = parentFolder(path);
  QV_TRY(makeDirs(dir, 0700));
  return writePrivateFile(path, text);
}

}  // namespace qv::extensions
