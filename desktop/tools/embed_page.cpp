// Build-time generator of the program's embedded files (run by CMake, never
// shipped):
//
//   qv-embed-page ROOT LIST START_SCRIPT ICON OUT
//
// ROOT is the built page folder and LIST a file of its paths relative to
// ROOT, one a line. Writes OUT, a C++ source holding each page file as a
// Brotli stream in a table found through a perfect hash, the start script
// and its security-policy hash, and ICON (a 32 x 32 PNG) as RGBA pixels.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "page_assets.h"

namespace {

using qv::desktop::kWindowIconSize;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "qv-embed-page: " << message << "\n";
  std::exit(1);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The text as a C++ string literal, every byte escaped, in lines of 32 bytes.
std::string literal(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\n    \"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i && i % 32 == 0) out += "\"\n    \"";
    auto b = static_cast<unsigned char>(bytes[i]);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out + "\"";
}

// The bytes as a brace list of numbers, 16 a line.
std::string byteList(std::string_view bytes) {
  std::string out = "{";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += i % 16 == 0 ? "\n    " : " ";
    out += std::to_string(static_cast<unsigned char>(bytes[i])) + ",";
  }
  return out + "\n}";
}

// The security policy's form of a script's hash: 'sha256-<base64>'.
std::string policyHash(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// The bodies of the inline scripts of an HTML text (script elements without
// a src attribute).
std::vector<std::string> inlineScripts(const std::string& html) {
  std::vector<std::string> out;
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::size_t at = lower.find("<script"); at != std::string::npos;
       at = lower.find("<script", at + 1)) {
    std::size_t open_end = lower.find('>', at);
    std::size_t close = lower.find("</script", open_end);
    if (open_end == std::string::npos || close == std::string::npos) break;
    if (lower.substr(at, open_end - at).find("src=") == std::string::npos)
      out.push_back(html.substr(open_end + 1, close - open_end - 1));
  }
  return out;
}

std::string compress(const std::string& bytes, const std::string& path) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  BrotliEncoderMode mode = path.ends_with(".woff2") ? BROTLI_MODE_FONT : BROTLI_MODE_TEXT;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    die("cannot compress " + path);
  out.resize(size);
  return out;
}

std::string iconPixels(const std::string& png) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!pixbuf) die("cannot read " + png + ": " + (error ? error->message : ""));
  if (gdk_pixbuf_get_width(pixbuf) != kWindowIconSize ||
      gdk_pixbuf_get_height(pixbuf) != kWindowIconSize || gdk_pixbuf_get_n_channels(pixbuf) != 4 ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
    die(png + " is not a 32 x 32 RGBA image");
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  std::string out;
  for (int y = 0; y < kWindowIconSize; ++y)
    out.append(reinterpret_cast<const char*>(pixels + y * stride), kWindowIconSize * 4);
  g_object_unref(pixbuf);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) die("usage: qv-embed-page ROOT LIST START_SCRIPT ICON OUT");
  const std::string root = argv[1];
  std::vector<std::string> files;
  {
    std::istringstream list(readFile(argv[2]));
    for (std::string line; std::getline(list, line);)
      if (!line.empty()) files.push_back(line);
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> paths;
  for (const auto& rel : files) {
    if (rel.find("..") != std::string::npos || rel.find_first_of("\"\\\n") != std::string::npos)
      die("page file with an unusable name: " + rel);
    paths.push_back("/" + rel);
  }
  auto hash = qv::desktop::choosePageHash(paths);
  if (!hash) die("no perfect hash for the page's paths");

  std::string body =
      "// Generated by qv-embed-page from the built page; do not edit.\n"
      "#include \"page_assets.h\"\n\nnamespace qv::desktop {\nnamespace {\n";
  std::string table;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string bytes = readFile(root + "/" + files[i]);
    const std::string packed = compress(bytes, files[i]);
    std::string hashes = "nullptr, 0";
    if (files[i].ends_with(".html")) {
      auto scripts = inlineScripts(bytes);
      if (!scripts.empty()) {
        body += "const char* const kScripts" + std::to_string(i) + "[] = {";
        for (const auto& s : scripts) body.append("\"").append(policyHash(s)).append("\", ");
        body += "};\n";
        hashes = "kScripts" + std::to_string(i) + ", " + std::to_string(scripts.size());
      }
    }
    body += "const char kFile" + std::to_string(i) + "[] =" + literal(packed) + ";\n";
    table += "    {\"" + paths[i] + "\", kFile" + std::to_string(i) + ", " +
             std::to_string(packed.size()) + ", " + std::to_string(bytes.size()) + ", " + hashes +
             "},\n";
  }
  body += "const PageAsset kFiles[] = {\n" + table + "};\nconst std::uint8_t kSlots[] = {";
  for (std::size_t i = 0; i < hash->slots.size(); ++i)
    body += (i ? ", " : "") + std::to_string(hash->slots[i]);
  body += "};\n}  // namespace\n\n";
  body += "const PageTable kPageTable = {kFiles, " + std::to_string(files.size()) + ", " +
          std::to_string(hash->seed) + "u, kSlots, " + std::to_string(hash->slots.size()) + "};\n";
  const std::string script = readFile(argv[3]);
  body += "const char kStartScript[] =" + literal(script) + ";\n";
  body += "const char kPageScriptHash[] = \"" + policyHash(script) + "\";\n";
  body += "const unsigned char kWindowIconRgba[] = " + byteList(iconPixels(argv[4])) + ";\n";
  body += "\n}  // namespace qv::desktop\n";

  // Written beside and renamed, so an interrupted build leaves no half file.
  const std::string out = argv[5], tmp = out + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << body;
    if (!f) die("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), out.c_str()) != 0) die("cannot write " + out);
  return 0;
}
