#include "runtime/service/skill_catalog.h"

#include <utility>

#include "installer/tool_archive.h"

namespace qv::runtime {

extensions::SkillArchiveTools skillArchiveTools(const Machine& machine) {
  return extensions::SkillArchiveTools{
      .writeArchiveFile =
          [](const std::string& path, mode_t mode, const extensions::SkillEntryReader& reader,
             std::uint64_t size) { return installer::writeArchiveFile(path, mode, reader, size); },
      .tempDir = machine.tempFolder};
}

}  // namespace qv::runtime
