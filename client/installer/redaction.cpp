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
  static const RE2 keyLike(
      R"re((?i)(bearer\s+|(?:api[_-]?key|token|secret|password)[=: ]+)[^\s,;"']+)re");
  // A quoted JSON pair whose key names a token or a secret, also inside a
  // JSON text that was itself quoted (\"token\": \"…\").
  static const RE2 jsonPair(
      R"re((?i)(\\?"[^"\\]*(?:token|secret|password|passwd|api[_-]?key|credential)[^"\\]*\\?"\s*:\s*\\?")[^"\\]+)re");
  static const RE2 url(R"re((https?://[^\s"'<>]+))re");

  // The URL rule runs first, on the text as it came: a known key or a
  // key-like value replaced beforehand would end the URL's match early (at
  // the "<" of the marker), so its user part and query names would stay.
  std::string rebuilt;
  re2::StringPiece input(text);
  re2::StringPiece match;
  const char* done = text.data();
  while (RE2::FindAndConsume(&input, url, &match)) {
    rebuilt.append(done, static_cast<std::size_t>(match.data() - done));
    auto clean = urlWithoutSecrets(std::string(match));
    rebuilt += clean ? *clean : "<URL>";
    done = match.data() + match.size();
  }
  rebuilt.append(done, static_cast<std::size_t>(text.data() + text.size() - done));
  for (const auto& folder : redaction.folders) replaceAll(rebuilt, folder, "<USER>");
  for (const auto& secret : redaction.secrets) replaceAll(rebuilt, secret, "<REDACTED>");
  RE2::GlobalReplace(&rebuilt, keyLike, "\\1<REDACTED>");
  RE2::GlobalReplace(&rebuilt, jsonPair, "\\1<REDACTED>");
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
