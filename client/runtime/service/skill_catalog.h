// What the engine hands the skill extensions: the installer's archive
// helpers for the zip import and the machine's temporary folder.
#pragma once

#include "extensions/skills.h"
#include "runtime/platform/machine.h"

namespace qv::runtime {

// installer::archivePath, installer::writeArchiveFile and the machine's
// temporary folder.
extensions::SkillArchiveTools skillArchiveTools(const Machine& machine);

}  // namespace qv::runtime
