#include "installer/redaction.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>

#include "base/curl_url.h"
#include "base/http.h"
#include "base/strings.h"

namespace qv::installer {
namespace {

constexpr std::size_t kRedactedLimit = 12000;

void replaceAll(std::string& text, const std::string& what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The rules are compiled on their first use, and a text that cannot hold a
// match of a rule is never run through it: compiling the case-blind key
// rules costs more than building the whole first state line, and most texts
// (a support report of a fresh home, install logs without keys) hold none
// of their words.
const RE2& keyLikeRule() {
  static const RE2 rule(
      R"re((?i)(bearer\s+|(?:api[_-]?key|token|secret|password)[=: ]+)[^\s,;"']+)re");
  return rule;
}

// A quoted JSON pair whose key names a token or a secret, also inside a
// JSON text that was itself quoted (\"token\": \"…\").
const RE2& jsonPairRule() {
  static const RE2 rule(
      R"re((?i)(\\?"[^"\\]*(?:token|secret|password|passwd|api[_-]?key|credential)[^"\\]*\\?"\s*:\s*\\?")[^"\\]+)re");
  return rule;
}

const RE2& urlRule() {
  static const RE2 rule(R"re((https?://[^\s"'<>]+))re");
  return rule;
}

// Whether text may hold a match of either key rule: each match holds one of
// these words, in any case. RE2 folds two letters from outside ASCII into
// them (U+017F to s, U+212A to k), so a text with either may match too.
bool mayHoldKeyWord(std::string_view text) {
  if (text.find("\xC5\xBF") != std::string_view::npos ||
      text.find("\xE2\x84\xAA") != std::string_view::npos)
    return true;
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view word : {"bearer", "api", "token", "secret", "passw", "credential"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

void Redactor::setFolders(std::vector<std::string> folders) {
  std::lock_guard lock(mu_);
  redaction_.folders = std::move(folders);
  ++generation_;
}

void Redactor::addSecret(const std::string& value) {
  // Short values would take ordinary words out of the text with them.
  if (value.size() < 8) return;
  std::lock_guard lock(mu_);
  auto& secrets = redaction_.secrets;
  if (std::find(secrets.begin(), secrets.end(), value) != secrets.end()) return;
  secrets.push_back(value);
  ++generation_;
}

std::uint64_t Redactor::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::string keepLastBytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t at = text.size() - max;
  // A cut inside a character would leave text that JSON writers refuse.
  for (int step = 0; step < 3 && at < text.size() && utf8SequenceLength(text, at) == 0; ++step)
    ++at;
  return std::string(text.substr(at));
}

std::string redactInstallText(std::string_view text, const Redaction& redaction) {
  // The URL rule runs first, on the text as it came: a known key or a
  // key-like value replaced beforehand would end the URL's match early (at
  // the "<" of the marker), so its user part and query names would stay.
  std::string rebuilt;
  re2::StringPiece input(text);
  re2::StringPiece match;
  const char* done = text.data();
  const bool mayHoldURL = text.find("http://") != std::string_view::npos ||
                          text.find("https://") != std::string_view::npos;
  while (mayHoldURL && RE2::FindAndConsume(&input, urlRule(), &match)) {
    rebuilt.append(done, static_cast<std::size_t>(match.data() - done));
    auto clean = urlWithoutSecrets(std::string(match));
    rebuilt += clean ? *clean : "<URL>";
    done = match.data() + match.size();
  }
  rebuilt.append(done, static_cast<std::size_t>(text.data() + text.size() - done));
  for (const auto& folder : redaction.folders) replaceAll(rebuilt, folder, "<USER>");
  for (const auto& secret : redaction.secrets) replaceAll(rebuilt, secret, "<REDACTED>");
  if (mayHoldKeyWord(rebuilt)) {
    RE2::GlobalReplace(&rebuilt, keyLikeRule(), "\\1<REDACTED>");
    RE2::GlobalReplace(&rebuilt, jsonPairRule(), "\\1<REDACTED>");
  }
  return keepLastBytes(rebuilt, kRedactedLimit);
}

std::string Redactor::redact(std::string_view text) const {
  Redaction redaction;
  {
    std::lock_guard lock(mu_);
    redaction = redaction_;
  }
  return redactInstallText(text, redaction);
}

}  // namespace qv::installer
