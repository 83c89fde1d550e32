#include "base/url.h"

#include <array>
#include <cstdint>

#include "base/strings.h"

namespace qv {
namespace {

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool specialScheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// The percent-encode sets of the standard, each a superset of the one before.
enum class Set { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool inSet(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case Set::kC0:
      return false;
    case Set::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::kSpecialQuery:
      return inSet(c, Set::kQuery) || c == '\'';
    case Set::kPath:
      return inSet(c, Set::kQuery) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case Set::kUserinfo:
      return inSet(c, Set::kPath) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

void encodeInto(std::string& out, std::string_view in, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    if (inSet(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char c = in[i];
    if (c == '%' && i + 2 < in.size() && isHex(in[i + 1]) && isHex(in[i + 2])) {
      out += static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Replaces every invalid UTF-8 sequence by U+FFFD, as a decoder without BOM
// handling does.
std::string utf8Lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char c = in[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    std::size_t good = len == 0 ? 0 : 1;
    if (len != 0) {
      for (std::size_t k = 1; k < len && i + k < in.size(); ++k) {
        unsigned char b = in[i + k];
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
        if (b < l || b > h) break;
        ++good;
      }
    }
    if (len != 0 && good == len) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

bool forbiddenHost(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbiddenDomain(unsigned char c) {
  return forbiddenHost(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// One part of an IPv4 address: decimal, 0x-hexadecimal or 0-octal.
std::optional<std::uint64_t> ipv4Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (unsigned char c : s) {
    int d;
    if (radix == 16 && isHex(c)) {
      d = hexValue(c);
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else if (radix == 10 && isDigit(c)) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    v = v * radix + d;
    if (v > 0xffffffffull * 256) return v;  // large enough to fail the range test
  }
  return v;
}

bool endsInNumber(std::string_view domain) {
  auto parts = splitText(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool digits = !last.empty();
  for (unsigned char c : last) digits = digits && isDigit(c);
  if (digits) return true;
  return ipv4Number(last).has_value();
}

std::optional<std::string> parseIpv4(std::string_view domain) {
  auto parts = splitText(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4Number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((ipv4 >> shift) & 255);
  }
  return out;
}

// An IPv6 literal is checked for its alphabet only and kept in lower case.
std::optional<std::string> parseIpv6(std::string_view inner) {
  if (inner.find(':') == std::string_view::npos) return std::nullopt;
  std::string out;
  for (unsigned char c : inner) {
    if (!isHex(c) && c != ':' && c != '.') return std::nullopt;
    out += lower(static_cast<char>(c));
  }
  return "[" + out + "]";
}

std::optional<std::string> parseHost(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parseIpv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (unsigned char c : input)
      if (forbiddenHost(c)) return std::nullopt;
    std::string out;
    encodeInto(out, input, Set::kC0);
    return out;
  }
  std::string domain = utf8Lossy(percentDecode(input));
  std::string ascii;
  for (unsigned char c : domain) {
    if (c >= 0x80) return std::nullopt;  // international names are not supported
    if (forbiddenDomain(c)) return std::nullopt;
    ascii += lower(static_cast<char>(c));
  }
  if (ascii.empty()) return std::nullopt;
  if (endsInNumber(ascii)) return parseIpv4(ascii);
  return ascii;
}

bool isSingleDot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool isDoubleDot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

bool Url::isSpecial() const { return specialScheme(scheme); }

std::string Url::pathText() const {
  if (hasOpaquePath) return opaquePath;
  std::string out;
  for (const auto& seg : path) out += "/" + seg;
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out.append(":").append(std::to_string(*port));
  } else if (!hasOpaquePath && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathText();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parseBrowserUrl(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines
  // anywhere are removed.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string in;
  in.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in += raw[i];

  Url url;
  std::size_t p = 0;
  if (in.empty() || !isAlpha(in[0])) return std::nullopt;
  while (p < in.size() &&
         (isAlpha(in[p]) || isDigit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.')) {
    url.scheme += lower(in[p]);
    ++p;
  }
  if (p >= in.size() || in[p] != ':') return std::nullopt;  // no scheme and no base
  ++p;
  if (url.scheme == "file") return std::nullopt;
  const bool special = url.isSpecial();
  std::string_view rest = std::string_view(in).substr(p);

  auto isSep = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool authority = false;
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    authority = true;
  }

  if (authority) {
    std::size_t end = 0;
    while (end < rest.size() && !isSep(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view auth = rest.substr(0, end);
    rest.remove_prefix(end);
    std::size_t at = auth.rfind('@');
    std::string_view hostport = auth;
    if (at != std::string_view::npos) {
      std::string_view cred = auth.substr(0, at);
      hostport = auth.substr(at + 1);
      if (hostport.empty()) return std::nullopt;
      std::size_t colon = cred.find(':');
      encodeInto(url.username, cred.substr(0, colon), Set::kUserinfo);
      if (colon != std::string_view::npos)
        encodeInto(url.password, cred.substr(colon + 1), Set::kUserinfo);
    }
    std::size_t colon = std::string_view::npos;
    bool brackets = false;
    for (std::size_t i = 0; i < hostport.size(); ++i) {
      if (hostport[i] == '[') brackets = true;
      if (hostport[i] == ']') brackets = false;
      if (hostport[i] == ':' && !brackets) {
        colon = i;
        break;
      }
    }
    std::string_view hostText = hostport.substr(0, colon);
    if (hostText.empty() && (colon != std::string_view::npos || special)) return std::nullopt;
    auto host = hostText.empty() ? std::optional<std::string>("") : parseHost(hostText, special);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
    if (colon != std::string_view::npos) {
      std::string_view port = hostport.substr(colon + 1);
      if (!port.empty()) {
        std::uint32_t value = 0;
        for (unsigned char c : port) {
          if (!isDigit(c)) return std::nullopt;
          value = value * 10 + (c - '0');
          if (value > 65535) return std::nullopt;
        }
        if (defaultPort(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
      }
    }
    // The separator after a special host starts the path; drop it here so
    // the segment loop below sees only the segments.
    if (!rest.empty() && isSep(rest.front())) {
      rest.remove_prefix(1);
    } else if (!special) {
      if (rest.empty() || rest.front() == '?' || rest.front() == '#') goto query;
    }
  } else if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
  } else {
    url.hasOpaquePath = true;
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '?' && rest[end] != '#') ++end;
    encodeInto(url.opaquePath, rest.substr(0, end), Set::kC0);
    rest.remove_prefix(end);
    goto query;
  }

  {
    // Hierarchical path: segments up to the query or fragment, with "." and
    // ".." segments resolved.
    std::string buffer;
    std::size_t i = 0;
    for (;; ++i) {
      bool atEnd = i >= rest.size() || rest[i] == '?' || rest[i] == '#';
      if (atEnd || isSep(rest[i])) {
        bool slash = !atEnd;
        if (isDoubleDot(buffer)) {
          if (!url.path.empty()) url.path.pop_back();
          if (!slash) url.path.emplace_back();
        } else if (isSingleDot(buffer)) {
          if (!slash) url.path.emplace_back();
        } else {
          url.path.push_back(buffer);
        }
        buffer.clear();
        if (atEnd) break;
        continue;
      }
      encodeInto(buffer, std::string_view(&rest[i], 1), Set::kPath);
    }
    rest.remove_prefix(i);
  }

query:
  if (!rest.empty() && rest.front() == '?') {
    rest.remove_prefix(1);
    std::size_t end = rest.find('#');
    url.query.emplace();
    encodeInto(*url.query, rest.substr(0, end), special ? Set::kSpecialQuery : Set::kQuery);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (!rest.empty() && rest.front() == '#') {
    url.fragment.emplace();
    encodeInto(*url.fragment, rest.substr(1), Set::kFragment);
  }
  return url;
}

std::vector<std::pair<std::string, std::string>> parseFormUrlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view seq : splitText(input, '&')) {
    if (seq.empty()) continue;
    std::size_t eq = seq.find('=');
    std::string name(seq.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1));
    for (char& c : name)
      if (c == '+') c = ' ';
    for (char& c : value)
      if (c == '+') c = ' ';
    out.emplace_back(utf8Lossy(percentDecode(name)), utf8Lossy(percentDecode(value)));
  }
  return out;
}

}  // namespace qv
