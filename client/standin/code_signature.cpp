/*
 * Signs a bundle folder and checks it again, with one directory walk serving both directions.
 * Signing hashes what the walk finds, encodes the result as JSON text and signs that text;
 * checking reads the text back, verifies the signature over its raw bytes, and then compares a
 * fresh walk with the decoded maps. The key inside the manifest proves only that the text is
 * intact, so whether that key counts is decided separately against the parsed trust file. Failures
 * come back as results whose text the command-line tools print.
 */
#include "standin/code_signature.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

#ifndef QV_SIGNING_TRUST_FILE
#define QV_SIGNING_TRUST_FILE ""
#endif
#ifndef QV_SIGNING_TRUST_ENV
#define QV_SIGNING_TRUST_ENV ""
#endif

namespace qv::standin {
namespace {

namespace fs = std::filesystem;

// Written by encodeManifest and demanded by decodeManifest, so changing it makes every bundle
// signed before unreadable.
constexpr char kFormat[] = "quorvantix-code-signature-1";

// Upper case is refused because keys and digests are later compared as plain strings, where "AB"
// and "ab" would differ.
bool isHex(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Odd lengths are refused up front: "abc" would otherwise get a one-byte buffer for three digits.
// Comparing the written count with the buffer size rejects text that decodes only in part. Unlike
// isHex, this also takes upper-case digits.
Result<std::string> fromHex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  std::size_t written = 0;
  if (hex.size() % 2 != 0 ||
      sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(),
                     hex.size(), nullptr, &written, nullptr) != 0 ||
      written != out.size())
    return fail("invalid hex text");
  return out;
}

bool sodiumReady() {
  // The static runs sodium_init once per process, and a failure is remembered rather than retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// What the bundle holds besides the two files of the signature itself.
struct BundleContents {
  // All paths are relative to the bundle, in the form the manifest uses, so the maps can be
  // compared key by key.
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> links;
  std::vector<std::string> others;
};

bool isSignatureFile(const std::string& rel) {
  return rel == kManifestPath || rel == kSignaturePath;
}

// Folders are walked but leave no entry, so a manifest knows a folder only through what it holds.
Result<BundleContents> readContents(const std::string& bundle) {
  BundleContents out;
  std::error_code ec;
  fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec), end;
  if (ec) return fail(bundle + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(bundle + ": " + ec.message());
    const std::string rel = it->path().lexically_relative(bundle).generic_string();
    // The status of the link itself is taken, not of its target; otherwise a link to a file would
    // be hashed as a file.
    auto status = it->symlink_status(ec);
    if (ec) return fail(it->path().string() + ": " + ec.message());
    if (fs::is_symlink(status)) {
      out.links[rel] = fs::read_symlink(it->path(), ec).string();
      if (ec) return fail(it->path().string() + ": " + ec.message());
    } else if (fs::is_regular_file(status)) {
      // A manifest cannot contain its own digest, nor that of the signature made from it. The skip
      // covers regular files only, so a link at either path is still recorded.
      if (isSignatureFile(rel)) continue;
      QV_ASSIGN_OR_RETURN(out.files[rel], sha256FileHex(it->path().string()));
    } else if (!fs::is_directory(status)) {
      out.others.push_back(rel);
    }
  }
  return out;
}

// Whether the link at rel resolves to a place inside the bundle, following
// every link on the way as the system would.
bool linkStaysInside(const std::string& bundle, const std::string& rel) {
  std::error_code ec;
  const fs::path root = fs::canonical(bundle, ec);
  if (ec) return false;
  const fs::path link = root / rel;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec || target.is_absolute()) return false;
  // Parts that do not exist are normalised by text, so a dangling link is judged too. With root
  // /a/B.app, a link Contents/MacOS/x to "../../../y" resolves to /a/y, which is "../y" from the
  // root and is refused; "../y" gives Contents/y and passes.
  const fs::path resolved = fs::weakly_canonical(link.parent_path() / target, ec);
  if (ec) return false;
  auto r = resolved.lexically_relative(root);
  return !r.empty() && *r.begin() != "..";
}

}  // namespace

std::string encodeManifest(const CodeManifest& m) {
  Json j = Json::object();
  j["format"] = kFormat;
  j["identifier"] = m.identifier;
  j["teamIdentifier"] = m.teamIdentifier;
  j["publicKey"] = m.publicKey;
  // Set before the loop so that a bundle without files still yields an object, which
  // decodeManifest insists on.
  j["files"] = Json::object();
  for (const auto& [path, digest] : m.files) j["files"][path] = digest;
  j["links"] = Json::object();
  for (const auto& [path, target] : m.links) j["links"][path] = target;
  return dumpCompact(j);
}

// Runs before the signature is checked, since the key needed for that check is inside the text. It
// must therefore cope with arbitrary input.
Result<CodeManifest> decodeManifest(std::string_view text) {
  auto json = parseJson(text);
  if (!json || !json->is_object() || jsonString(*json, "format") != kFormat)
    return fail("code signature manifest unreadable");
  CodeManifest m;
  m.identifier = jsonString(*json, "identifier");
  m.teamIdentifier = jsonString(*json, "teamIdentifier");
  m.publicKey = jsonString(*json, "publicKey");
  if (!isHex(m.publicKey, 64)) return fail("code signature manifest unreadable");
  for (const char* member : {"files", "links"}) {
    auto it = json->find(member);
    if (it == json->end() || !it->is_object()) return fail("code signature manifest unreadable");
    for (const auto& [path, value] : it->items()) {
      if (!value.is_string()) return fail("code signature manifest unreadable");
      (std::string_view(member) == "files" ? m.files : m.links)[path] = value.get<std::string>();
    }
  }
  return m;
}

Result<SigningTrust> parseSigningTrust(std::string_view text) {
  SigningTrust trust;
  for (std::string_view rest = text; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    auto space = line.find(' ');
    std::string_view word = line.substr(0, space);
    // A line without a space gets an empty key, which fails the length check below and rejects the
    // whole file. Keys are lowered here, so a trust file may use upper case although a manifest
    // may not.
    std::string key =
        space == std::string_view::npos ? "" : asciiLower(trimSpace(line.substr(space + 1)));
    if (!isHex(key, 64) || (word != "trusted" && word != "accepted"))
      return fail("signing trust file unreadable");
    (word == "trusted" ? trust.trusted : trust.accepted).insert(key);
  }
  return trust;
}

Result<SigningTrust> loadSigningTrust() {
  std::string path = QV_SIGNING_TRUST_FILE;
  // A development build may be pointed at a test's own keys.
  if (std::string_view(QV_SIGNING_TRUST_ENV).size() > 0)
    if (const char* env = std::getenv(QV_SIGNING_TRUST_ENV); env != nullptr && *env != '\0')
      path = env;
  if (path.empty()) return SigningTrust{};
  QV_ASSIGN_OR_RETURN(auto text, readFile(path));
  // No file is not an error: the empty sets make verifyBundle refuse each bundle at its key check.
  if (!text) return SigningTrust{};
  return parseSigningTrust(*text);
}

Result<CodeManifest> readSignedManifest(const std::string& bundle) {
  if (!sodiumReady()) return fail("signature library unavailable");
  struct stat st {};
  if (::stat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(bundle + ": No such file or directory");
  auto text = readFile(bundle + "/" + kManifestPath);
  auto signature = readFile(bundle + "/" + kSignaturePath);
  if (!text || !*text || !signature || !*signature)
    return fail(bundle + ": code object is not signed at all");
  QV_ASSIGN_OR_RETURN(CodeManifest m, decodeManifest(**text));
  // Trimming removes the line feed signBundle puts after the hex digits.
  const std::string sigHex(trimSpace(**signature));
  auto sig = fromHex(sigHex);
  auto key = fromHex(m.publicKey);
  // The signature's length is checked first because libsodium reads a fixed 64 bytes from the
  // pointer. The key needs no such check: decodeManifest already required 64 digits, which make 32
  // bytes.
  if (!sig || sig->size() != crypto_sign_BYTES || !key ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>((*text)->data()),
                                  (*text)->size(),
                                  reinterpret_cast<const unsigned char*>(key->data())) != 0)
    return fail(bundle + ": invalid signature (code or signature have been modified)");
  return m;
}

Result<CodeManifest> verifyBundle(const std::string& bundle, const SigningTrust& trust) {
  QV_ASSIGN_OR_RETURN(CodeManifest m, readSignedManifest(bundle));
  // Only the trusted set counts here; a key listed solely as accepted is refused.
  if (!trust.trusted.contains(m.publicKey))
    return fail(bundle + ": the signing authority is not trusted");
  QV_ASSIGN_OR_RETURN(BundleContents found, readContents(bundle));
  // Differences are gathered rather than returned at the first one. A file replaced by a link of
  // the same name gives two findings: the link as added and the file as missing.
  std::vector<std::string> findings;
  for (const auto& [path, digest] : found.files) {
    auto it = m.files.find(path);
    if (it == m.files.end())
      findings.push_back("file added: " + path);
    else if (it->second != digest)
      findings.push_back("file modified: " + path);
  }
  for (const auto& [path, target] : found.links) {
    auto it = m.links.find(path);
    if (it == m.links.end())
      findings.push_back("file added: " + path);
    else if (it->second != target)
      findings.push_back("file modified: " + path);
    else if (!linkStaysInside(bundle, path))
      findings.push_back("link points outside the bundle: " + path);
  }
  for (const auto& [path, digest] : m.files)
    if (!found.files.contains(path)) findings.push_back("file missing: " + path);
  for (const auto& [path, target] : m.links)
    if (!found.links.contains(path)) findings.push_back("file missing: " + path);
  for (const auto& path : found.others) findings.push_back("unsupported file type: " + path);
  if (!findings.empty()) {
    std::string text = bundle + ": a sealed resource is missing or invalid";
    for (const auto& line : findings) text += "\n" + line;
    return fail(text);
  }
  return m;
}

std::pair<std::string, std::string> newSigningKey() {
  (void)sodiumReady();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::string pub = toHex(std::string_view(reinterpret_cast<char*>(pk), sizeof pk));
  std::string sec = toHex(std::string_view(reinterpret_cast<char*>(sk), sizeof sk));
  // sodium_memzero is used because a plain memset of a buffer about to go out of scope may be
  // optimised away.
  sodium_memzero(sk, sizeof sk);
  return {pub, sec};
}

Status signBundle(const std::string& bundle, const std::string& identifier,
                  const std::string& teamIdentifier, const std::string& secretKeyHex) {
  if (!sodiumReady()) return fail("signature library unavailable");
  QV_ASSIGN_OR_RETURN(std::string sk, fromHex(secretKeyHex));
  if (sk.size() != crypto_sign_SECRETKEYBYTES) return fail("invalid secret key");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  // An Ed25519 secret key in libsodium's form carries its public key, so the manifest's key is
  // taken from there and needs no separate argument.
  crypto_sign_ed25519_sk_to_pk(pk, reinterpret_cast<const unsigned char*>(sk.data()));
  QV_ASSIGN_OR_RETURN(BundleContents found, readContents(bundle));
  CodeManifest m{identifier, teamIdentifier,
                 toHex(std::string_view(reinterpret_cast<char*>(pk), sizeof pk)), found.files,
                 found.links};
  // The same string is signed and written; encoding it a second time would risk bytes that the
  // signature does not match.
  const std::string text = encodeManifest(m);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), reinterpret_cast<const unsigned char*>(sk.data()));
  std::error_code ec;
  fs::create_directories(bundle + "/Contents/_CodeSignature", ec);
  if (ec) return fail(bundle + ": " + ec.message());
  // The two writes are not one step. If the second fails after the manifest changed, an old
  // signature no longer matches and readSignedManifest refuses the bundle until it is signed
  // again.
  QV_TRY(writeFileAtomic(bundle + "/" + kManifestPath, text, 0644));
  return writeFileAtomic(bundle + "/" + kSignaturePath,
                         toHex(std::string_view(reinterpret_cast<char*>(sig), sizeof sig)) + "\n",
                         0644);
}

}  // namespace qv::standin
