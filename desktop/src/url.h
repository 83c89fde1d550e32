// A small URL parser following the WHATWG URL Standard for absolute URLs
// without a base. Debian ships no library that parses non-special schemes such
// as quorvantix:// the way browsers do, and deep links must be judged exactly
// as the website's browser sees them.
//
// Covered: scheme, credentials, opaque and domain hosts (ASCII only; IPv4
// forms are normalised, IPv6 literals are checked loosely and kept as written
// in lower case), ports with default-port removal, hierarchical paths with dot
// segments, opaque paths, query and fragment with the standard's
// percent-encode sets. Not covered: "file:" URLs and international domain
// names; both are refused as failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::desktop {

struct Url {
  std::string scheme;  // lower case, without the colon
  std::string username;
  std::string password;
  std::optional<std::string> host;  // absent for URLs without an authority
  std::optional<std::uint16_t> port;
  bool has_opaque_path = false;
  std::string opaque_path;        // when has_opaque_path
  std::vector<std::string> path;  // segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The path as serialised: the opaque path, or "/" before every segment.
  std::string path_text() const;
  // The URL's serialisation (its href).
  std::string serialize() const;
  bool is_special() const;
};

// Parses text as an absolute URL; nullopt on failure.
std::optional<Url> parse_url(std::string_view input);

// application/x-www-form-urlencoded parsing: name and value pairs in order,
// "+" read as a space, percent escapes decoded, invalid UTF-8 replaced.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace qv::desktop
