// The URL parser: a small one following the WHATWG URL Standard for absolute
// URLs without a base, so a URL is read exactly as a browser reads it. Debian
// ships no library that parses non-special schemes such as quorvantix:// the
// way browsers do, and the shell's deep links must be judged exactly as the
// website's browser sees them.
//
// Its one companion is parseUrl in base/curl_url.h, which asks libcurl how
// libcurl reads a URL it is about to fetch. The two disagree on purpose:
// "http://a.example\@b.example/" is host a.example to a browser and
// b.example to libcurl, and libcurl keeps a default port that a browser drops.
// So a rule about the host, port or redirects of a request libcurl makes is
// judged by libcurl's reading (what it will connect to), and a link or an
// address from a web page by this one (what the browser meant).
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

namespace qv {

// One parsed URL, its parts as the standard keeps them.
struct Url {
  std::string scheme;  // lower case, without the colon
  std::string username;
  std::string password;
  std::optional<std::string> host;  // absent for URLs without an authority
  std::optional<std::uint16_t> port;
  bool hasOpaquePath = false;
  std::string opaquePath;         // when hasOpaquePath
  std::vector<std::string> path;  // segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The path as serialised: the opaque path, or "/" before every segment.
  std::string pathText() const;
  // The URL's serialisation (its href).
  std::string serialize() const;
  // Whether the scheme is one of the standard's special ones (http, https,
  // ws, wss, ftp, file), whose hosts are domains and whose paths are
  // hierarchical.
  bool isSpecial() const;
};

// Parses text as an absolute URL, as a browser's address bar does without a
// base; nullopt on failure.
std::optional<Url> parseBrowserUrl(std::string_view input);

// application/x-www-form-urlencoded parsing: name and value pairs in order,
// "+" read as a space, percent escapes decoded, invalid UTF-8 replaced.
std::vector<std::pair<std::string, std::string>> parseFormUrlencoded(std::string_view input);

}  // namespace qv
