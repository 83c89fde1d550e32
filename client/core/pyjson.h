// An order-preserving JSON model for files that belong to the user: keys keep
// their order, numbers keep their literal text, and the writer lays documents
// out with two-space indentation, one member per line. Used to edit Claude
// Code's settings.json without disturbing what the engine does not manage, and
// to write the few JSON files whose exact bytes matter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.h"

namespace qv::core {

struct JsonValue;

// A JSON object whose members keep their order. Invariant: every key stands
// exactly once in keys() and has exactly one value.
class jsonObject {
 public:
  jsonObject() = default;

  // The value of key, or nullptr when absent.
  const JsonValue* get(std::string_view key) const;
  JsonValue* get(std::string_view key);
  // Replaces the value; a new key is appended at the end.
  void set(std::string_view key, JsonValue value);
  // Like set, but a new key goes in at position (the end when position is
  // past it), ahead of the key that stood there.
  void insert(std::size_t position, std::string_view key, JsonValue value);
  // Removes the key; the others keep their order. An absent key does nothing.
  void del(std::string_view key);
  std::size_t len() const { return keys_.size(); }
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  std::vector<std::string> keys_;
  std::vector<JsonValue> vals_;  // vals_[i] belongs to keys_[i]
  std::unordered_map<std::string, std::size_t> index_;
};

inline jsonObject newObject() { return jsonObject(); }

// A number held as its literal text, never converted.
struct JsonNumber {
  std::string literal;
  bool operator==(const JsonNumber&) const = default;
};

using JsonList = std::vector<JsonValue>;

// One of the six JSON kinds.
struct JsonValue {
  std::variant<std::nullptr_t, bool, JsonNumber, std::string, JsonList, jsonObject> v;

  JsonValue() : v(nullptr) {}
  JsonValue(std::nullptr_t) : v(nullptr) {}
  JsonValue(bool b) : v(b) {}
  JsonValue(JsonNumber n) : v(std::move(n)) {}
  JsonValue(std::string s) : v(std::move(s)) {}
  JsonValue(const char* s) : v(std::string(s)) {}
  JsonValue(JsonList l) : v(std::move(l)) {}
  JsonValue(jsonObject o) : v(std::move(o)) {}

  bool isObject() const { return std::holds_alternative<jsonObject>(v); }
  jsonObject& object() { return std::get<jsonObject>(v); }
  const jsonObject& object() const { return std::get<jsonObject>(v); }
};

// A number from an integer, written in decimal.
JsonNumber jsonInt(long long n);

// Nesting deeper than this fails the read instead of exhausting the stack.
inline constexpr int kMaxJsonDepth = 512;

// Reads one complete JSON document (RFC 8259). Blanks may follow it; anything
// else fails with "trailing data". Text that is not valid UTF-8 is read with
// U+FFFD in its place.
Result<JsonValue> parseJSON(std::string_view bytes);

// How texts are escaped by the writer.
enum class JsonEscape {
  // Only what JSON requires: quote, backslash and control characters.
  kMinimal,
  // Also "<", ">", "&", U+2028 and U+2029 as \u escapes, for JSON that may
  // end up inside a web page or a script.
  kHTMLSafe,
};

// The document laid out one member or element per line with two-space
// indentation, followed by one line feed.
std::string dumpJSON(const JsonValue& value, JsonEscape escape = JsonEscape::kMinimal);

// The value in its canonical form: the keys of every object in ascending
// byte order, and every number read as a double and written in the shortest
// decimal text that reads back as the same double (plain notation from 1e-6
// up to 1e21, exponent notation such as 1e+21 or 1e-7 outside), so 1.0
// becomes 1. Fails on a number a double cannot hold.
Result<JsonValue> canonicalJSON(const JsonValue& value);

// The writing steps of dumpJSON.
void writeValue(std::string& out, const JsonValue& value, int depth,
                JsonEscape escape = JsonEscape::kMinimal);
void writeString(std::string& out, std::string_view text, JsonEscape escape = JsonEscape::kMinimal);
// The value on one line with no white space between its tokens.
void writeCompact(std::string& out, const JsonValue& value,
                  JsonEscape escape = JsonEscape::kMinimal);

}  // namespace qv::core
