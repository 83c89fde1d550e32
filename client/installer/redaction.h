// The redaction of install texts that leave the machine in support reports:
// key-like values, URL user parts and queries, the user's folders and the
// values of known secrets are taken out, and the text is cut to its tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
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

// The text with key-like values, URL user parts and queries, the redaction's
// folders and secrets taken out, cut to its last 12,000 bytes.
std::string redactInstallText(std::string_view text, const Redaction& redaction);

// What the install diagnostics of one tool manager take out, learnt while
// the engine runs: the user's folders from the machine's facts, and every
// relay key and client credential as its reader meets it. Safe to use from
// any thread.
class Redactor {
 public:
  // Replaces the folders that become "<USER>".
  void setFolders(std::vector<std::string> folders);
  // Adds a secret value to take out from now on; a value shorter than 8
  // bytes is ignored.
  void addSecret(const std::string& value);
  // Counts the changes, so that a text redacted earlier is known to be stale.
  std::uint64_t generation() const;
  // redactInstallText with what is known now.
  std::string redact(std::string_view text) const;

 private:
  mutable std::mutex mu_;
  Redaction redaction_;
  std::uint64_t generation_ = 0;
};

// The last max bytes of text, starting at a character boundary.
std::string keepLastBytes(std::string_view text, std::size_t max);

}  // namespace qv::installer
