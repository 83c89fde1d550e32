// The redaction of install texts that leave the machine in support reports:
// key-like values, URL user parts and queries, the user's folders and the
// values of known secrets are taken out, and the text is cut to its tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::installer {

// What redactInstallText takes out besides key-like values and URL parts:
// folders (the home folder, USERPROFILE) become "<USER>", and the values of
// known secrets (relay keys, client credentials) become "<REDACTED>".
struct Redaction {
  std::vector<std::string> folders;
  std::vector<std::string> secrets;
};
// The process-wide redaction, set by the platform layer and the owners of
// the keys; redactInstallText(text) uses it.
void setInstallRedactionFolders(std::vector<std::string> folders);
void addInstallSecret(const std::string& value);
// Counts the changes of the process-wide redaction, so that a text redacted
// earlier is known to be stale.
std::uint64_t installRedactionGeneration();

std::string redactInstallText(std::string_view text, const Redaction& redaction);
std::string redactInstallText(std::string_view text);

// The last max bytes of text, starting at a character boundary.
std::string keepLastBytes(std::string_view text, std::size_t max);

}  // namespace qv::installer
