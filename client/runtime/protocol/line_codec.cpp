#include "runtime/protocol/line_codec.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/json.h"
#include "protocol/request_keys.h"
#include "runtime/state/state.h"

namespace qv::runtime {
namespace {

// A parsed JSON value that keeps every object member in the order it came,
// repeated keys included, so "the last one wins" can be decided after case
// folding.
struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool flag = false;
  std::string text;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  Node root;
  bool rootComplete = false;

  bool null() override { return put(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::Bool;
    n.flag = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t) override { return number(); }
  bool number_unsigned(number_unsigned_t) override { return number(); }
  bool number_float(number_float_t, const string_t&) override { return number(); }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Node n;
    n.kind = Node::Kind::Object;
    return open(std::move(n));
  }
  bool key(string_t& k) override {
    stack_.back()->members.emplace_back(std::move(k), Node{});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    Node n;
    n.kind = Node::Kind::Array;
    return open(std::move(n));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool number() {
    Node n;
    n.kind = Node::Kind::Number;
    return put(std::move(n));
  }
  // Places a value where the parser is: the root, the next array item, or the
  // value of the object member whose key came last.
  Node* place(Node&& n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* parent = stack_.back();
    if (parent->kind == Node::Kind::Array) {
      parent->items.push_back(std::move(n));
      return &parent->items.back();
    }
    parent->members.back().second = std::move(n);
    return &parent->members.back().second;
  }
  bool put(Node&& n) {
    place(std::move(n));
    return true;
  }
  bool open(Node&& n) {
    stack_.push_back(place(std::move(n)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) rootComplete = true;
    return true;
  }
  std::vector<Node*> stack_;
};

char foldChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a key as it came names the protocol's key `name`, without regard
// to ASCII letter case.
bool sameKey(std::string_view raw, std::string_view name) {
  return raw.size() == name.size() &&
         std::equal(raw.begin(), raw.end(), name.begin(),
                    [](char a, char b) { return foldChar(a) == foldChar(b); });
}

// The readers of protocol/request.json's types, named after them. Each sets
// its field; null leaves a text or a flag as it was and empties a list, a map
// or the record, and any other type is refused.
bool takeString(const Node& v, std::string& into) {
  if (v.kind == Node::Kind::Null) return true;
  if (v.kind != Node::Kind::String) return false;
  into = v.text;
  return true;
}

bool takeBoolean(const Node& v, bool& into) {
  if (v.kind == Node::Kind::Null) return true;
  if (v.kind != Node::Kind::Bool) return false;
  into = v.flag;
  return true;
}

bool takeStrings(const Node& v, std::vector<std::string>& into) {
  if (v.kind == Node::Kind::Null) {
    into.clear();
    return true;
  }
  if (v.kind != Node::Kind::Array) return false;
  std::vector<std::string> list;
  for (const auto& item : v.items) {
    std::string s;
    if (!takeString(item, s)) return false;
    list.push_back(std::move(s));
  }
  into = std::move(list);
  return true;
}

bool takeMap(const Node& v, std::map<std::string, std::string>& into) {
  if (v.kind == Node::Kind::Null) {
    into.clear();
    return true;
  }
  if (v.kind != Node::Kind::Object) return false;
  std::map<std::string, std::string> map;
  for (const auto& [k, item] : v.members) {
    std::string s;
    if (!takeString(item, s)) return false;
    map[k] = std::move(s);
  }
  into = std::move(map);
  return true;
}

// One member of an object: the reader of the declared key it names, or
// false for a key the protocol does not declare.
#define QV_TAKE_KEY(field, Type, flags, limits) \
  if (sameKey(key, #field)) return take##Type(value, into.field);

bool takeMcpMember(std::string_view key, const Node& value, MCPServer& into) {
  QV_MCP_KEYS(QV_TAKE_KEY)
  return false;
}

bool takeMcp(const Node& v, std::optional<MCPServer>& into) {
  if (v.kind == Node::Kind::Null) {
    into.reset();
    return true;
  }
  if (v.kind != Node::Kind::Object) return false;
  MCPServer server;
  for (const auto& [key, value] : v.members)
    if (!takeMcpMember(key, value, server)) return false;
  into = std::move(server);
  return true;
}

bool takeRequestMember(std::string_view key, const Node& value, DesktopRequest& into) {
  QV_REQUEST_KEYS(QV_TAKE_KEY)
  return false;
}

#undef QV_TAKE_KEY

bool decodeRequest(const Node& root, DesktopRequest& r) {
  if (root.kind != Node::Kind::Object) return false;
  for (const auto& [key, value] : root.members)
    if (!takeRequestMember(key, value, r)) return false;
  return true;
}

bool usableId(std::string_view id) { return protocol::fitsText(id, protocol::kRequestId); }

// The id a complete object carries by the request's own key rules, when it
// is usable.
std::string rescueId(const TreeBuilder& tree) {
  if (!tree.rootComplete || tree.root.kind != Node::Kind::Object) return {};
  std::string id;
  for (const auto& [rawKey, value] : tree.root.members) {
    if (sameKey(rawKey, "id") && value.kind == Node::Kind::String) id = value.text;
  }
  return usableId(id) ? id : std::string();
}

}  // namespace

std::expected<DesktopRequest, DecodeFailure> decodeDesktopRequest(std::string_view line) {
  TreeBuilder tree;
  bool parsed = false;
  try {
    // strict: nothing but white space may follow the value.
    parsed = Json::sax_parse(line.begin(), line.end(), &tree, nlohmann::json::input_format_t::json,
                             true);
  } catch (const std::exception&) {
    parsed = false;
  }
  // The parser takes a NUL byte for the end of its input and skips a leading
  // byte-order mark; neither belongs in a request line, which must be exactly
  // one object with nothing but white space around it.
  const bool stray = line.find('\0') != std::string_view::npos || line.starts_with("\xEF\xBB\xBF");
  DesktopRequest request;
  if (!parsed || stray || !decodeRequest(tree.root, request) || !usableId(request.id))
    return std::unexpected(DecodeFailure{rescueId(tree)});
  request.parsedAgent = core::parseAgent(request.agent);
  return request;
}

std::string desktopReplyLine(std::string_view id, const DesktopState* state, std::string_view error,
                             StateTexts* texts) {
  JsonWriter w;
  w.beginObject().fieldIfNotEmpty("id", id);
  if (state) {
    w.key("state");
    if (texts) {
      writeJson(w, *state, *texts);
    } else {
      writeJson(w, *state);
    }
  }
  w.fieldIfNotEmpty("error", error).endObject();
  std::string line = w.take();
  line.push_back('\n');
  return line;
}

}  // namespace qv::runtime
