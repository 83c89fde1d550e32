// JSON helpers. nlohmann-json reads everything and writes our own stores;
// JsonWriter writes the protocol's exact bytes: compact, record keys in the
// order the caller gives them, and <, > and & escaped as \u003c, \u003e and
// \u0026 so that a state line can never close a script or markup element in
// the page that shows it.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv {

using Json = nlohmann::json;

// Parses exactly one JSON value; trailing white space is allowed, anything
// else after the value is an error. Exceptions stay inside.
Result<Json> parseJson(std::string_view text);

// Two-space indented text with non-ASCII characters left as they are, the
// form of the engine's JSON stores. Invalid UTF-8 is replaced, never thrown.
std::string dumpIndented(const Json& value);

// Compact text of a value (object keys in nlohmann's byte order), written
// with the protocol's escapes.
std::string dumpCompact(const Json& value);

// Member readers that never throw: the value of the key when present and of
// the right type, else the fallback.
std::string jsonString(const Json& object, std::string_view key, std::string fallback = {});
bool jsonBool(const Json& object, std::string_view key, bool fallback = false);
std::int64_t jsonInt(const Json& object, std::string_view key, std::int64_t fallback = 0);

// Strict member readers for records: a member that is absent or null leaves
// out as it is and passes; one of the right type is read into out; one of
// another type fails, so the caller can discard the whole record.
bool readStringMember(const Json& object, std::string_view key, std::string& out);
bool readBoolMember(const Json& object, std::string_view key, bool& out);

// Appends s as a JSON string literal (quotes included). Control characters
// become \n, \r, \t, \b, \f or \u00XX; <, > and & become \u003c, \u003e and
// \u0026; invalid UTF-8 sequences become U+FFFD so the output always parses.
void appendJsonString(std::string& out, std::string_view s);

// A compact writer that places commas and colons itself. Keys are written in
// call order; maps are written in ascending byte order of their keys.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);

  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonWriter& value(T n) {
    separate();
    out_ += std::to_string(n);
    return *this;
  }
  JsonWriter& null();
  // A parsed value written with the same escapes: objects of Json in byte
  // order of their keys, objects of ordered_json in their insertion order.
  template <class J>
  JsonWriter& json(const J& v) {
    using T = typename J::value_t;
    switch (v.type()) {
      case T::object:
        beginObject();
        for (auto it = v.begin(); it != v.end(); ++it) {
          key(it.key());
          json(it.value());
        }
        return endObject();
      case T::array:
        beginArray();
        for (const auto& e : v) json(e);
        return endArray();
      case T::string:
        return value(std::string_view(v.template get_ref<const std::string&>()));
      case T::boolean:
        return value(v.template get<bool>());
      case T::number_integer:
        return value(v.template get<std::int64_t>());
      case T::number_unsigned:
        return value(v.template get<std::uint64_t>());
      case T::number_float:
        return rawNumber(v.dump());
      default:
        return null();
    }
  }

  // key + value in one call.
  template <class T>
  JsonWriter& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  // Writes the member only when the text is not empty / the flag is set / the
  // number is not zero: the "left out when empty" rule of our records.
  JsonWriter& fieldIfNotEmpty(std::string_view k, std::string_view v);
  JsonWriter& fieldIfTrue(std::string_view k, bool v);
  template <std::integral T>
  JsonWriter& fieldIfNotZero(std::string_view k, T v) {
    if (v != 0) field(k, v);
    return *this;
  }
  JsonWriter& stringList(const std::vector<std::string>& list);
  JsonWriter& stringMap(const std::map<std::string, std::string>& map);

  // Members that hold records: each record is written by the
  // writeJson(JsonWriter&, const R&) declared beside its type, so a record
  // nests in another, sits in an array or is left out when absent the same
  // way everywhere.
  template <class R>
  JsonWriter& record(std::string_view k, const R& r) {
    key(k);
    writeJson(*this, r);
    return *this;
  }
  template <class R>
  JsonWriter& recordIfPresent(std::string_view k, const std::shared_ptr<R>& r) {
    if (r) record(k, *r);
    return *this;
  }
  template <class R>
  JsonWriter& records(const std::vector<R>& list) {
    beginArray();
    for (const R& r : list) writeJson(*this, r);
    return endArray();
  }
  template <class R>
  JsonWriter& recordList(std::string_view k, const std::vector<R>& list) {
    key(k);
    return records(list);
  }

  // A number already in JSON form.
  JsonWriter& rawNumber(std::string_view text);
  // A whole value already written by a JsonWriter (so with its escapes).
  JsonWriter& raw(std::string_view json) { return rawNumber(json); }

  // Room for this many bytes of output, so writing them copies nothing.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  // Containers open, and whether the innermost already holds a member. The
  // container around an inner one that closes holds a member: that one.
  std::size_t depth_ = 0;
  bool member_ = false;
  bool afterKey_ = false;
};

// Compact JSON of any record that has a writeJson(JsonWriter&, const T&).
// Records of one type come out at much the same size from call to call (the
// state object is written five times a second), so the text gets last time's
// room and a little more up front instead of growing by repeated doubling and
// copying.
template <class T>
std::string toJson(const T& record) {
  static std::atomic<std::size_t> lastSize{0};
  JsonWriter w;
  const std::size_t last = lastSize.load(std::memory_order_relaxed);
  w.reserve(last + last / 8);
  writeJson(w, record);
  lastSize.store(w.str().size(), std::memory_order_relaxed);
  return w.take();
}

}  // namespace qv
