// The code signature of an app bundle as this system's stand-ins for
// codesign and spctl read it: a manifest in Contents/_CodeSignature that
// names the SHA-256 of every file and the target of every link in the
// bundle together with the publisher's team identifier, and an Ed25519
// signature of the manifest's exact bytes. Which signing keys are trusted,
// and which of those the execution policy accepts, is a file named by a
// build setting; nothing is trusted when it is missing.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::standin {

// Paths inside the bundle.
inline constexpr char kManifestPath[] = "Contents/_CodeSignature/CodeResources";
inline constexpr char kSignaturePath[] = "Contents/_CodeSignature/CodeSignature";

struct CodeManifest {
  std::string identifier;
  std::string teamIdentifier;
  std::string publicKey;  // 64 lower-case hex digits
  // Bundle-relative "/"-separated path -> lower-case hex SHA-256.
  std::map<std::string, std::string> files;
  // Bundle-relative path -> the link's target text.
  std::map<std::string, std::string> links;
};

// The manifest's text: compact JSON with sorted keys.
std::string encodeManifest(const CodeManifest& manifest);
Result<CodeManifest> decodeManifest(std::string_view text);

// The keys of the trust file: lines "trusted <hex key>" and
// "accepted <hex key>"; blank lines and lines starting with "#" are skipped,
// anything else makes the file unusable.
struct SigningTrust {
  std::set<std::string> trusted;
  std::set<std::string> accepted;
};
Result<SigningTrust> parseSigningTrust(std::string_view text);
// The trust file of this build: the file named by the environment variable
// of the development setting when that is set, else the build's own path. A
// missing file trusts nothing.
Result<SigningTrust> loadSigningTrust();

// The manifest of the bundle when its signature is sound under the key it
// names; says nothing about trust.
Result<CodeManifest> readSignedManifest(const std::string& bundle);

// codesign --verify --deep --strict: the signature is sound, its key is
// trusted, every file and link of the bundle is in the manifest as it is on
// disk, nothing the manifest names is missing, every link stays inside the
// bundle, and there is nothing but folders, files and links. The error text
// says what was found, one line per finding.
Result<CodeManifest> verifyBundle(const std::string& bundle, const SigningTrust& trust);

// A new Ed25519 key pair as hex: (public key, secret key).
std::pair<std::string, std::string> newSigningKey();
// Writes the manifest of the bundle as it is now and its signature made with
// the secret key (the seed-and-key form of newSigningKey).
Status signBundle(const std::string& bundle, const std::string& identifier,
                  const std::string& teamIdentifier, const std::string& secretKeyHex);

}  // namespace qv::standin
