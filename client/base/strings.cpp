#include "base/strings.h"

namespace qv {
namespace {

constexpr std::string_view kUnicodeSpaces[] = {"\u00a0", "\u0085", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                               "\u2029", "\u202f", "\u205f", "\u3000"};

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimSpace(std::string_view s) {
  for (bool more = true; more && !s.empty();) {
    more = false;
    if (asciiSpace(s.front())) {
      s.remove_prefix(1);
      more = true;
      continue;
    }
    for (std::string_view u : kUnicodeSpaces) {
      if (s.starts_with(u)) {
        s.remove_prefix(u.size());
        more = true;
        break;
      }
    }
  }
  for (bool more = true; more && !s.empty();) {
    more = false;
    if (asciiSpace(s.back())) {
      s.remove_suffix(1);
      more = true;
      continue;
    }
    for (std::string_view u : kUnicodeSpaces) {
      if (s.ends_with(u)) {
        s.remove_suffix(u.size());
        more = true;
        break;
      }
    }
  }
  return s;
}

std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out += '\'';
  return out;
}

}  // namespace qv
