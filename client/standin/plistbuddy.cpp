// Stand-in of macOS's PlistBuddy for systems that have none, with the one
// form the installer uses:
//
//   qv-plistbuddy -c "Print :Key[:Key...]" file
//
// It reads XML and binary property lists with libplist and prints the value
// followed by a line feed: texts, numbers and flags as they are, folders of
// keys and lists in PlistBuddy's "Dict {" / "Array {" layout. It exits with
// 1 when the file cannot be read, holds no property list, or lacks the key,
// and with 2 on a command it does not know.
#include <plist/plist.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The longest property list read; an app's Info.plist is a few KiB.
constexpr std::size_t kMaxPlistBytes = 16 * 1024 * 1024;

// Owns a libplist node and frees it at the end of the scope.
struct PlistOwner {
  plist_t node = nullptr;
  ~PlistOwner() {
    if (node) plist_free(node);
  }
};

std::string text(plist_t node) {
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string out = value ? value : "";
  std::free(value);
  return out;
}

void print(std::string& out, plist_t node, int depth) {
  const std::string pad(static_cast<std::size_t>(depth) * 4, ' ');
  switch (plist_get_node_type(node)) {
    case PLIST_STRING:
      out += text(node);
      break;
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      out += b ? "true" : "false";
      break;
    }
    case PLIST_UINT: {
      std::uint64_t n = 0;
      plist_get_uint_val(node, &n);
      out += std::to_string(n);
      break;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.6f", d);
      out += buf;
      break;
    }
    case PLIST_DATA: {
      char* data = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &data, &length);
      out.append(data ? data : "", data ? static_cast<std::size_t>(length) : 0);
      std::free(data);
      break;
    }
    case PLIST_DICT: {
      out += "Dict {\n";
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        if (!value) {
          std::free(key);
          break;
        }
        out += pad + "    " + (key ? key : "") + " = ";
        std::free(key);
        print(out, value, depth + 1);
        out += '\n';
      }
      std::free(it);
      out += pad + "}";
      break;
    }
    case PLIST_ARRAY: {
      out += "Array {\n";
      const std::uint32_t n = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < n; ++i) {
        out += pad + "    ";
        print(out, plist_array_get_item(node, i), depth + 1);
        out += '\n';
      }
      out += pad + "}";
      break;
    }
    default:
      break;
  }
}

// The entry the key path names below root, or nullptr.
plist_t lookup(plist_t root, std::string_view path) {
  plist_t node = root;
  std::size_t start = 1;  // after the leading ":"
  while (start <= path.size() && node) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string part(path.substr(start, end - start));
    if (part.empty()) return nullptr;
    if (plist_get_node_type(node) == PLIST_DICT) {
      node = plist_dict_get_item(node, part.c_str());
    } else if (plist_get_node_type(node) == PLIST_ARRAY) {
      if (part.find_first_not_of("0123456789") != std::string::npos || part.size() > 9)
        return nullptr;
      const unsigned long index = std::stoul(part);
      node = index < plist_array_get_size(node)
                 ? plist_array_get_item(node, static_cast<std::uint32_t>(index))
                 : nullptr;
    } else {
      return nullptr;
    }
    start = end + 1;
  }
  return node;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 3 || args[0] != "-c") {
    std::fprintf(stderr, "Usage: PlistBuddy -c \"Print :Key\" file\n");
    return 2;
  }
  const std::string_view command = args[1];
  constexpr std::string_view kPrint = "Print :";
  if (!command.starts_with(kPrint)) {
    std::fprintf(stderr, "Unrecognized Command: %s\n", args[1].c_str());
    return 2;
  }
  const std::string_view path = command.substr(kPrint.size() - 1);
  const std::string& file = args[2];

  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "File Doesn't Exist: %s\n", file.c_str());
    return 1;
  }
  std::string bytes;
  bytes.reserve(4096);
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxPlistBytes) {
      std::fprintf(stderr, "Error Reading File: %s\n", file.c_str());
      return 1;
    }
  }
  if (in.bad()) {
    std::fprintf(stderr, "Error Reading File: %s\n", file.c_str());
    return 1;
  }
  PlistOwner root;
  if (!bytes.empty())
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root.node);
  if (!root.node) {
    std::fprintf(stderr, "Error Reading File: %s\n", file.c_str());
    return 1;
  }
  plist_t node = path == ":" ? root.node : lookup(root.node, path);
  if (!node) {
    std::fprintf(stderr, "Print: Entry, \"%.*s\", Does Not Exist\n", static_cast<int>(path.size()),
                 path.data());
    return 1;
  }
  std::string out;
  print(out, node, 0);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
