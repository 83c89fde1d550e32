// The macOS programs and folders that the desktop-app steps call, from the
// build's one table. On macOS they are the system's own; elsewhere the
// programs are small stand-ins of ours that take the same arguments and do a
// real check that can fail. The callers keep the programs' arguments and
// the parsing of their output.
#pragma once

#include <string>

namespace qv::installer {

struct MacPrograms {
  std::string plistBuddy;  // reads one key of a property list
  std::string pgrep;       // finds a process by its command line
  std::string ditto;       // unpacks a zip and copies bundles
  std::string hdiutil;     // attaches and detaches disk images
  std::string codesign;    // verifies a bundle's signature
  std::string spctl;       // the execution-policy check
  // The system-wide applications folder.
  std::string applications;
  // The user's applications folder, relative to the home folder.
  std::string userApplications;
};

// The table in use: the build's, or a test's.
const MacPrograms& macPrograms();

// The build's table. Our stand-ins are named from the folder of the running
// program (the build's table holds them relative to it), so an installed
// engine runs its own installed stand-ins.
MacPrograms builtMacPrograms();

// Replaces the table for a test; nullptr puts the build's back. The table
// must outlive its use.
void setMacProgramsForTesting(const MacPrograms* programs);

}  // namespace qv::installer
