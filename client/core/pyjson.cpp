#include "core/pyjson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/primitives.h"

namespace qv::core {

// ---------------------------------------------------------------------------
// jsonObject.

const JsonValue* jsonObject::get(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &vals_[it->second];
}

JsonValue* jsonObject::get(std::string_view key) {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &vals_[it->second];
}

void jsonObject::set(std::string_view key, JsonValue value) {
  std::string k(key);
  if (auto it = index_.find(k); it != index_.end()) {
    vals_[it->second] = std::move(value);
    return;
  }
  index_.emplace(k, keys_.size());
  keys_.push_back(std::move(k));
  vals_.push_back(std::move(value));
}

void jsonObject::insert(std::size_t position, std::string_view key, JsonValue value) {
  if (get(key) != nullptr || position >= keys_.size()) {
    set(key, std::move(value));
    return;
  }
  for (auto& [k, i] : index_) {
    if (i >= position) ++i;
  }
  const auto at = static_cast<std::ptrdiff_t>(position);
  index_.emplace(std::string(key), position);
  keys_.insert(keys_.begin() + at, std::string(key));
  vals_.insert(vals_.begin() + at, std::move(value));
}

void jsonObject::del(std::string_view key) {
  auto it = index_.find(std::string(key));
  if (it == index_.end()) return;
  const std::size_t at = it->second;
  index_.erase(it);
  keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(at));
  vals_.erase(vals_.begin() + static_cast<std::ptrdiff_t>(at));
  for (auto& [k, i] : index_) {
    if (i > at) --i;
  }
}

JsonNumber jsonInt(long long n) { return JsonNumber{std::to_string(n)}; }

// ---------------------------------------------------------------------------
// Reading.

namespace {

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A recursive reader over the whole input. It checks the grammar as it goes
// (commas, colons, matching brackets, escapes, number syntax) and bounds the
// nesting depth.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  Result<JsonValue> document() {
    QV_ASSIGN_OR_RETURN(JsonValue v, decodeValue(0));
    skipBlanks();
    if (pos_ != in_.size()) return fail("trailing data");
    return v;
  }

 private:
  void skipBlanks() {
    while (pos_ < in_.size() && isBlank(in_[pos_])) ++pos_;
  }

  std::unexpected<Error> syntax(std::string_view what) const {
    return fail("json: " + std::string(what) + " at offset " + std::to_string(pos_));
  }
  std::unexpected<Error> endOfInput() const { return fail("json: unexpected end of input"); }

  Result<JsonValue> decodeValue(int depth) {
    skipBlanks();
    if (pos_ >= in_.size()) return endOfInput();
    const char c = in_[pos_];
    switch (c) {
      case '{':
        if (depth >= kMaxJsonDepth) return syntax("nesting too deep");
        return decodeObject(depth + 1);
      case '[':
        if (depth >= kMaxJsonDepth) return syntax("nesting too deep");
        return decodeList(depth + 1);
      case ']':
      case '}':
      case ',':
      case ':':
        return fail("bad delim");
      case '"': {
        QV_ASSIGN_OR_RETURN(std::string s, readString());
        return JsonValue(std::move(s));
      }
      case 't':
        return literal("true", JsonValue(true));
      case 'f':
        return literal("false", JsonValue(false));
      case 'n':
        return literal("null", JsonValue(nullptr));
      default:
        if (c == '-' || isDigit(c)) return readNumber();
        return syntax("invalid character");
    }
  }

  Result<JsonValue> literal(std::string_view word, JsonValue value) {
    if (in_.size() - pos_ < word.size()) {
      if (word.starts_with(in_.substr(pos_))) return endOfInput();
      return syntax("invalid literal");
    }
    if (in_.substr(pos_, word.size()) != word) return syntax("invalid literal");
    pos_ += word.size();
    return value;
  }

  Result<JsonValue> readNumber() {
    const std::size_t start = pos_;
    auto digits = [&]() -> bool {
      if (pos_ >= in_.size() || !isDigit(in_[pos_])) return false;
      while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
      return true;
    };
    if (in_[pos_] == '-') ++pos_;
    if (pos_ >= in_.size()) return endOfInput();
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return syntax("invalid number");
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (pos_ >= in_.size()) return endOfInput();
      if (!digits()) return syntax("invalid number");
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (pos_ >= in_.size()) return endOfInput();
      if (!digits()) return syntax("invalid number");
    }
    return JsonValue(JsonNumber{std::string(in_.substr(start, pos_ - start))});
  }

  Result<std::uint32_t> hex4() {
    if (in_.size() - pos_ < 4) return endOfInput();
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = in_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return syntax("invalid escape");
      }
    }
    return v;
  }

  Result<std::string> readString() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (pos_ >= in_.size()) return endOfInput();
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return syntax("control character in string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= in_.size()) return endOfInput();
        const char e = in_[pos_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            QV_ASSIGN_OR_RETURN(std::uint32_t cp, hex4());
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate pairs with an escaped low surrogate that
              // follows at once; anything else leaves it unpaired.
              if (in_.size() - pos_ >= 6 && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
                const std::size_t save = pos_;
                pos_ += 2;
                QV_ASSIGN_OR_RETURN(std::uint32_t lo, hex4());
                if (lo >= 0xDC00 && lo < 0xE000) {
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  pos_ = save;
                  cp = kReplacement;
                }
              } else {
                cp = kReplacement;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = kReplacement;
            }
            appendUTF8(out, cp);
            break;
          }
          default:
            --pos_;
            return syntax("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      auto [cp, len] = decodeUTF8(in_, pos_);
      if (cp < 0) {
        appendUTF8(out, kReplacement);
      } else {
        out.append(in_.substr(pos_, len));
      }
      pos_ += len;
    }
  }

  Result<JsonValue> decodeList(int depth) {
    ++pos_;  // [
    JsonList list;
    skipBlanks();
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return JsonValue(std::move(list));
    }
    for (;;) {
      QV_ASSIGN_OR_RETURN(JsonValue elem, decodeValue(depth));
      list.push_back(std::move(elem));
      skipBlanks();
      if (pos_ >= in_.size()) return endOfInput();
      if (in_[pos_] == ',') {
        ++pos_;
        skipBlanks();
        if (pos_ < in_.size() && (in_[pos_] == ']' || in_[pos_] == '}')) {
          return syntax("unexpected delimiter after comma");
        }
        continue;
      }
      if (in_[pos_] == ']') {
        ++pos_;
        return JsonValue(std::move(list));
      }
      return syntax("expected comma or ]");
    }
  }

  Result<JsonValue> decodeObject(int depth) {
    ++pos_;  // {
    jsonObject obj;
    skipBlanks();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return JsonValue(std::move(obj));
    }
    for (;;) {
      skipBlanks();
      if (pos_ >= in_.size()) return endOfInput();
      if (in_[pos_] != '"') return fail("bad key");
      QV_ASSIGN_OR_RETURN(std::string key, readString());
      skipBlanks();
      if (pos_ >= in_.size()) return endOfInput();
      if (in_[pos_] != ':') return syntax("expected colon");
      ++pos_;
      QV_ASSIGN_OR_RETURN(JsonValue val, decodeValue(depth));
      // A repeated key keeps the place of its first occurrence and the value
      // of its last.
      obj.set(key, std::move(val));
      skipBlanks();
      if (pos_ >= in_.size()) return endOfInput();
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == '}') {
        ++pos_;
        return JsonValue(std::move(obj));
      }
      return syntax("expected comma or }");
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<JsonValue> parseJSON(std::string_view bytes) { return Reader(bytes).document(); }

// ---------------------------------------------------------------------------
// Writing.

void writeString(std::string& out, std::string_view text, JsonEscape escape) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool html = escape == JsonEscape::kHTMLSafe;
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        default:
          break;
      }
      if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    auto [cp, len] = decodeUTF8(text, i);
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else if (html && (cp == 0x2028 || cp == 0x2029)) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

namespace {

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

}  // namespace

namespace {

// The one writer of values: laid out one member or element per line at
// depth, or, when compact, with no white space at all.
void writeAny(std::string& out, const JsonValue& value, int depth, JsonEscape escape,
              bool compact) {
  auto lineAt = [&](int d) {
    if (compact) return;
    out += '\n';
    indent(out, d);
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, JsonNumber>) {
          out += x.literal;
        } else if constexpr (std::is_same_v<T, std::string>) {
          writeString(out, x, escape);
        } else if constexpr (std::is_same_v<T, JsonList>) {
          if (x.empty()) {
            out += "[]";
            return;
          }
          out += '[';
          for (std::size_t k = 0; k < x.size(); ++k) {
            if (k > 0) out += ',';
            lineAt(depth + 1);
            writeAny(out, x[k], depth + 1, escape, compact);
          }
          lineAt(depth);
          out += ']';
        } else {
          if (x.len() == 0) {
            out += "{}";
            return;
          }
          out += '{';
          bool first = true;
          for (const auto& key : x.keys()) {
            if (!first) out += ',';
            first = false;
            lineAt(depth + 1);
            writeString(out, key, escape);
            out += compact ? ":" : ": ";
            writeAny(out, *x.get(key), depth + 1, escape, compact);
          }
          lineAt(depth);
          out += '}';
        }
      },
      value.v);
}

}  // namespace

void writeValue(std::string& out, const JsonValue& value, int depth, JsonEscape escape) {
  writeAny(out, value, depth, escape, false);
}

void writeCompact(std::string& out, const JsonValue& value, JsonEscape escape) {
  writeAny(out, value, 0, escape, true);
}

std::string dumpJSON(const JsonValue& value, JsonEscape escape) {
  std::string out;
  writeValue(out, value, 0, escape);
  out += '\n';
  return out;
}

namespace {

Result<std::string> shortestNumber(const std::string& literal) {
  double d = 0;
  const char* end = literal.data() + literal.size();
  auto [ptr, ec] = std::from_chars(literal.data(), end, d);
  if (ec != std::errc() || ptr != end || !std::isfinite(d))
    return fail("number out of range: " + literal);
  // The fewest significant digits that read back as d, with their exponent.
  char buf[64];
  auto [out, err] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (err != std::errc()) return fail("number out of range: " + literal);
  const std::string_view sci(buf, static_cast<std::size_t>(out - buf));
  const std::size_t e = sci.find('e');
  const bool negative = sci.front() == '-';
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
    if (c != '.') digits += c;
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  const double a = std::fabs(d);
  std::string text = negative ? "-" : "";
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    text += digits.substr(0, 1);
    if (digits.size() > 1) text.append(".").append(digits, 1);
    text += exponent < 0 ? "e-" : "e+";
    // Two exponent digits only when it needs them: 1e-7, 1e+21.
    text += std::to_string(exponent < 0 ? -exponent : exponent);
    return text;
  }
  if (exponent < 0) {
    text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (digits.size() > static_cast<std::size_t>(exponent) + 1) {
    text += digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
            digits.substr(static_cast<std::size_t>(exponent) + 1);
  } else {
    text += digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  }
  return text;
}

}  // namespace

Result<JsonValue> canonicalJSON(const JsonValue& value) {
  if (const auto* number = std::get_if<JsonNumber>(&value.v)) {
    QV_ASSIGN_OR_RETURN(std::string text, shortestNumber(number->literal));
    return JsonValue(JsonNumber{std::move(text)});
  }
  if (const auto* list = std::get_if<JsonList>(&value.v)) {
    JsonList out;
    out.reserve(list->size());
    for (const auto& e : *list) {
      QV_ASSIGN_OR_RETURN(JsonValue c, canonicalJSON(e));
      out.push_back(std::move(c));
    }
    return JsonValue(std::move(out));
  }
  if (const auto* object = std::get_if<jsonObject>(&value.v)) {
    std::vector<std::string> keys = object->keys();
    std::sort(keys.begin(), keys.end());
    jsonObject out;
    for (const auto& key : keys) {
      QV_ASSIGN_OR_RETURN(JsonValue c, canonicalJSON(*object->get(key)));
      out.set(key, std::move(c));
    }
    return JsonValue(std::move(out));
  }
  return value;
}

}  // namespace qv::core
