#include "runtime/service/client_auth.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "runtime/platform/mac_tools.h"
#include "runtime/platform/platform.h"

namespace qv::runtime {

namespace {

std::string withoutOneSlash(std::string s) {
  if (s.ends_with('/')) s.pop_back();
  return s;
}

// Creates the folder and its missing parents with mode 0700 and sets the
// folder itself to 0700 even when it was there already.
Status makePrivateDir(const std::string& dir) {
  QV_TRY(makeDirs(dir, 0700));
  if (chmod(dir.c_str(), 0700) != 0) return fail(errnoError("chmod", dir, errno));
  return ok();
}

Status writePrivate(const std::string& path, std::string_view bytes) {
  return writePrivateFile(path, bytes);
}

}  // namespace

std::string clientAuthPath(const Machine& machine, const std::string& origin) {
  std::string o = withoutOneSlash(origin);
  std::string dir = machine.clientConfigDir();
  if (o.empty() || dir.empty()) return {};
  return dir + "/auth/" + sha256Hex(o);
}

std::string loadClientAuth(const Machine& machine, const std::string& origin) {
  std::string o = withoutOneSlash(origin);
  std::string path = clientAuthPath(machine, o);
  if (path.empty()) return {};
  auto text = readFileText(path);
  if (!text) return {};
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto so = doc.find("origin");
  auto sa = doc.find("auth");
  if (so == doc.end() || !so->is_string() || sa == doc.end() || !sa->is_string()) return {};
  if (so->get<std::string>() != o) return {};
  return sa->get<std::string>();
}

Status writeClientAuth(const Machine& machine, const std::string& origin,
                       const std::string& credential) {
  std::string o = withoutOneSlash(origin);
  std::string auth(trimSpace(credential));
  if (o.empty() || auth.empty()) return ok();
  std::string path = clientAuthPath(machine, o);
  if (path.empty()) return fail("no configuration folder for the client credential");
  const std::string dir = machine.clientConfigDir();
  QV_TRY(makePrivateDir(dir));
  QV_TRY(makePrivateDir(dir + "/auth"));
  nlohmann::ordered_json record;
  record["origin"] = o;
  record["auth"] = auth;
  return writePrivate(
      path, htmlSafeJSON(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

Status removeClientAuth(const Machine& machine, const std::string& origin) {
  std::string o = withoutOneSlash(origin);
  if (o.empty()) return ok();
  std::string path = clientAuthPath(machine, o);
  if (path.empty()) return ok();
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail("remove client credential: " + std::string(std::strerror(errno)));
  return ok();
}

std::string deviceIDPath(const Machine& machine) {
  std::string dir = machine.clientConfigDir();
  return dir.empty() ? std::string() : dir + "/device-id";
}

bool validDeviceID(std::string_view id) {
  std::string_view t = trimSpace(id);
  if (t.size() < 16 || t.size() > 64) return false;
  for (char c : t) {
    bool okChar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
    if (!okChar) return false;
  }
  return true;
}

std::string deviceID(const Machine& machine) {
  std::string path = deviceIDPath(machine);
  if (path.empty()) return {};
  if (auto text = readFileText(path); text && validDeviceID(*text))
    return std::string(trimSpace(*text));
  auto fresh = randomHex(16);
  if (!fresh) return {};
  if (!makePrivateDir(machine.clientConfigDir())) return {};
  if (!writePrivate(path, *fresh)) return {};
  return *fresh;
}

std::string hostLabel(std::string_view hostname) {
  std::string name(trimSpace(hostname));
  if (name.size() >= 6 && name.ends_with(".local")) name.resize(name.size() - 6);
  return name;
}

std::string computerName(MacTools& tools) {
  if (auto out = tools.scutil({"--get", "ComputerName"}); out) {
    std::string name(trimSpace(*out));
    if (!name.empty()) return name;
  }
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return hostLabel(buf);
}

std::optional<DeviceDescription> describeDevice(const Machine& machine, MacTools& tools,
                                                const std::string& goos) {
  std::string id = deviceID(machine);
  if (id.empty()) return std::nullopt;
  return DeviceDescription{id, computerName(tools), deviceOSLabel(goos)};
}

}  // namespace qv::runtime
