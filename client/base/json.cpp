/*
 * Wraps the JSON library for parsing, lookup and output. The json* getters turn a missing or
 * mistyped member into a fallback, while the read*Member functions report a mistyped one to the
 * caller. JsonWriter appends text straight to out_ as its calls arrive, and separate() places
 * commas from depth_, member_ and afterKey_. Nothing checks the call order, so callers must pair
 * each begin with its end and follow each key with one value.
 */
#include "base/json.h"

#include <array>
#include <cstring>

#include "base/strings.h"

namespace qv {

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

std::string dumpIndented(const Json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the library's default would throw here.
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string dumpCompact(const Json& value) {
  JsonWriter w;
  w.json(value);
  return w.take();
}

std::string jsonString(const Json& object, std::string_view key, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

bool jsonBool(const Json& object, std::string_view key, bool fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// Returns false only for a member of the wrong type. An absent or null member returns true and
// leaves out as it was, so set the default beforehand. A value that is not an object has no
// members to find and counts as absent.
bool readStringMember(const Json& object, std::string_view key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readBoolMember(const Json& object, std::string_view key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

std::int64_t jsonInt(const Json& object, std::string_view key, std::int64_t fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  // A number written as 1.0 is stored as floating point, so it yields the fallback.
  if (it == object.end() || !it->is_number_integer()) return fallback;
  return it->get<std::int64_t>();
}

namespace {

// The ASCII bytes a JSON string carries as they are under our escapes.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  // These must stay out of the table: a byte marked plain is copied raw and never reaches the
  // switch in appendJsonString.
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

}  // namespace

// Appends s quoted and escaped. s must not view out's own buffer, which may move as out grows.
void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < s.size() && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
  if (i == s.size()) {
    // Plain ASCII throughout, as every key and most values are: one copy
    // between its quotes.
    const std::size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // Bytes that need no escape (plain ASCII, one table look-up a byte, and
  // whole valid UTF-8 sequences) are copied a run at a time: state objects
  // are mostly such text, and byte-wise work dominated their serialisation.
  std::size_t run = 0;  // where the bytes not yet copied begin
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlainByte[c]) {
      ++i;
      continue;
    }
    std::size_t n = c >= 0x80 ? utf8SequenceLength(s, i) : 0;
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '<':
        out.append("\\u003c", 6);
        break;
      case '>':
        out.append("\\u003e", 6);
        break;
      case '&':
        out.append("\\u0026", 6);
        break;
      default:
        if (c >= 0x80) {
          // A byte of no valid UTF-8 sequence.
          out.append("\xEF\xBF\xBD", 3);
        } else {
          const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
          out.append(escaped, sizeof escaped);
        }
    }
    run = ++i;
  }
  out.append(s.data() + run, i - run);
  out += '"';
}

// Runs before every key and value. In {"a":1,"b":2} key a finds member_ false and writes no comma,
// its value only clears afterKey_, and key b then writes the comma.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ > 0) {
    if (member_) out_.push_back(',');
    member_ = true;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  ++depth_;
  // Cleared after separate() has used it for the enclosing container, so the first member inside
  // gets no comma.
  member_ = false;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  --depth_;
  // One flag serves all depths: the container just closed is itself a member of its parent, so the
  // next sibling needs a comma.
  member_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  ++depth_;
  member_ = false;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  --depth_;
  member_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  appendJsonString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  separate();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

// The text goes out unquoted and unchecked, so it must already be a valid JSON number.
JsonWriter& JsonWriter::rawNumber(std::string_view text) {
  separate();
  out_ += text;
  return *this;
}

// An empty value leaves out the key as well.
JsonWriter& JsonWriter::fieldIfNotEmpty(std::string_view k, std::string_view v) {
  if (!v.empty()) field(k, v);
  return *this;
}

JsonWriter& JsonWriter::fieldIfTrue(std::string_view k, bool v) {
  if (v) field(k, v);
  return *this;
}

JsonWriter& JsonWriter::stringList(const std::vector<std::string>& list) {
  beginArray();
  for (const auto& s : list) value(s);
  return endArray();
}

JsonWriter& JsonWriter::stringMap(const std::map<std::string, std::string>& map) {
  beginObject();
  // std::map iterates in key order, so equal maps give identical text.
  for (const auto& [k, v] : map) field(k, v);
  return endObject();
}

}  // namespace qv
