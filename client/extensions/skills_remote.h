// The service's skill catalog and its one-step install: one request for the
// catalog, one download of an item's zip, checked and handed to the zip
// import. The engine hands in its service client, the origin and the relay
// key; no lock of the engine is taken here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/result.h"
#include "extensions/records.h"
#include "extensions/skills.h"

namespace qv::extensions {

inline constexpr std::size_t kSkillCatalogMaxBytes = 2097152;
inline constexpr std::size_t kSkillDownloadMaxBytes = 20971520;
inline constexpr std::size_t kSkillRefusalMaxBytes = 8192;

// GET <origin>/api/install/skills with the key; the catalog with absent or
// null lists made empty, or the Chinese message for the page.
Result<RemoteSkillsCatalog> fetchRemoteSkillsCatalog(HttpClient& http, const std::string& origin,
                                                     const std::string& key);

// The slug lower-cased and trimmed; empty when it does not have the form
// ^[a-z0-9][a-z0-9_-]{1,62}$.
std::string normalSkillSlug(std::string_view slug);

// What the catalog says of the package, when the item is known: its digest
// and size are then checked as well as the response's own header.
struct SkillPackageFacts {
  std::string sha256;     // lower-case hexadecimal; empty: not known
  std::int64_t size = 0;  // 0: not known
};

// Downloads <origin>/api/install/skills/<slug>/download with the key,
// checks it and imports it through the library into the agent's folder under
// the slug. The slug must already be normal. The downloaded file never
// outlives the call.
Result<SkillList> downloadRemoteSkill(HttpClient& http, const std::string& origin,
                                      const std::string& key, const SkillArchiveTools& tools,
                                      SkillLibrary& library, core::Agent agent,
                                      const std::string& slug, const SkillPackageFacts& facts);

}  // namespace qv::extensions
