// What the engine hands the skill extensions: the installer's exclusive
// file write for the zip import and the machine's temporary folder.
#pragma once

#include "extensions/skills.h"
#include "runtime/platform/machine.h"

namespace qv::runtime {

// installer::writeArchiveFile and the machine's temporary folder.
extensions::SkillArchiveTools skillArchiveTools(const Machine& machine);

}  // namespace qv::runtime
