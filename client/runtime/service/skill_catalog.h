// What the engine hands the skill extensions: the installer's archive
// helpers for the zip import.
#pragma once

#include "extensions/skills.h"

namespace qv::runtime {

// installer::archivePath and installer::writeArchiveFile.
const extensions::SkillArchiveTools& skillArchiveTools();

}  // namespace qv::runtime
