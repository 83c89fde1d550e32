// The macOS programs and folders that the desktop-app steps call, from the
// build's one table. On macOS they are the system's own; elsewhere the
// programs are small stand-ins of ours that take the same arguments and do a
// real check that can fail. The callers keep the programs' arguments and
// the parsing of their output. A tool manager holds one table in its
// options and hands it to whatever runs the programs; tests give their own.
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

// The build's table. Our stand-ins are named from the folder of the running
// program (the build's table holds them relative to it), so an installed
// engine runs its own installed stand-ins.
MacPrograms builtMacPrograms();

}  // namespace qv::installer
