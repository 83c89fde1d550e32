/*
 * Turns an offline bundle folder into installed command-line tools or a ready desktop installer.
 * Both uses start with load(), which finds the folder beside the engine program and accepts its
 * manifest. From then on a bundle file is used only after offlineFile has matched it against the
 * manifest's digests. importCLI copies the tools tree first and rewrites the two active.json
 * records afterwards, because they carry paths of the machine that built the bundle.
 * encodeOfflineManifest is the writing counterpart of the manifest reader.
 */
#include "installer/tool_offline.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/archive.h"
#include "base/files.h"
#include "base/json.h"
#include "core/core.h"
#include "installer/tool_archive.h"
#include "installer/tool_context.h"
#include "installer/tool_download.h"
#include "installer/tool_entry.h"
#include "installer/tool_node.h"
#include "installer/tool_npm.h"
#include "installer/tool_rows.h"

namespace qv::installer {
namespace {

constexpr const char* kMismatch = "离线资源包与这台电脑不匹配";
constexpr const char* kBadPath = "离线资源路径无效";
constexpr const char* kBadDigest = "离线资源校验失败，请重新获取完整资源包";

// realpath follows links and fails when a part of the path does not exist, which gives nullopt. It
// allocates its result with malloc, so the pointer is released with free.
std::optional<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The members of a JSON object that must all be texts.
bool textMap(const Json& j, std::map<std::string, std::string>& out) {
  // Null counts as an empty map. When a member is not a string, out keeps the entries read before
  // it, so the caller has to discard it on false.
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return false;
    out[it.key()] = it.value().get<std::string>();
  }
  return true;
}

std::optional<OfflineBundle> decodeManifest(std::string_view text) {
  auto json = parseJson(text);
  if (!json || !json->is_object()) return std::nullopt;
  OfflineBundle b;
  if (!readStringMember(*json, "os", b.os) || !readStringMember(*json, "arch", b.arch) ||
      !readStringMember(*json, "buildRoot", b.buildRoot))
    return std::nullopt;
  // A manifest without files still decodes; the empty map then makes offlineFile refuse whatever
  // is asked for.
  if (auto it = json->find("files"); it != json->end() && !textMap(*it, b.files))
    return std::nullopt;
  if (auto it = json->find("gui"); it != json->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (auto g = it->begin(); g != it->end(); ++g) {
      if (!g.value().is_object()) return std::nullopt;
      GUIRelease r;
      const Json& v = g.value();
      if (!readStringMember(v, "URL", r.URL) ||
          !readStringMember(v, "FallbackURL", r.FallbackURL) ||
          !readStringMember(v, "SHA256", r.SHA256) || !readStringMember(v, "SHA1", r.SHA1) ||
          !readStringMember(v, "Version", r.Version) || !readStringMember(v, "Format", r.Format))
        return std::nullopt;
      b.gui[g.key()] = std::move(r);
    }
  }
  return b;
}

Result<std::string> readBundleText(const std::string& folder, const std::string& name,
                                   const OfflineBundle& bundle) {
  QV_ASSIGN_OR_RETURN(std::string path, offlineFile(folder, name, bundle));
  auto text = readFileText(path);
  // A file that passed the digest check but cannot be read afterwards gives the same message as a
  // wrong digest.
  if (!text) return fail(kBadDigest);
  return *text;
}

}  // namespace

std::string encodeOfflineManifest(const OfflineBundle& bundle) {
  using Ordered = nlohmann::ordered_json;
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // keys in the text; the std::map sources supply the sorted members.
  Ordered files = Ordered::object();
  for (const auto& [name, digest] : bundle.files) files[name] = digest;
  Ordered gui = Ordered::object();
  for (const auto& [agent, r] : bundle.gui)
    gui[agent] = {{"URL", r.URL},   {"FallbackURL", r.FallbackURL}, {"SHA256", r.SHA256},
                  {"SHA1", r.SHA1}, {"Version", r.Version},         {"Format", r.Format}};
  Ordered manifest = Ordered::object();
  manifest["os"] = bundle.os;
  manifest["arch"] = bundle.arch;
  manifest["buildRoot"] = bundle.buildRoot;
  manifest["files"] = std::move(files);
  manifest["gui"] = std::move(gui);
  // With the replace handler, a name that is not valid UTF-8 gets replacement characters; the
  // default handler would throw.
  return manifest.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

std::string offlineFolderFor(const std::string& program) {
  auto slash = program.rfind('/');
  // "/Q.app/Contents/MacOS/engine" gives "/Q.app/Contents/MacOS", so the result leads to
  // /Q.app/Contents/Resources/quorvantix-offline. A bare program name counts as lying in the
  // current folder.
  const std::string dir = slash == std::string::npos ? "." : program.substr(0, slash);
  return core::joinPath(dir, "../Resources/quorvantix-offline");
}

Result<OfflineBundle> readOfflineManifest(const std::string& folder, const std::string& goos,
                                          const std::string& arch) {
  const std::string path = folder + "/manifest.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since building the message may change errno. ENOENT alone is marked
    // errOfflineMissing, which importCLI treats as "no bundle"; a permission error, for example,
    // stays a real failure.
    const int err = errno;
    return fail(errnoText("stat", path, err), err == ENOENT ? &errOfflineMissing : nullptr);
  }
  // Checked before reading so that a huge file is not loaded into memory. Exactly 8388608 bytes
  // still pass.
  if (st.st_size > static_cast<off_t>(kOfflineManifestMaxBytes)) return fail(kMismatch);
  auto text = readFileText(path);
  if (!text) return fail(errnoError("read", path, errno));
  // The file may have grown between stat and the read, so the limit is applied to the bytes in
  // hand too.
  if (text->size() > kOfflineManifestMaxBytes) return fail(kMismatch);
  auto bundle = decodeManifest(*text);
  if (!bundle || bundle->os != goos || bundle->arch != arch || bundle->buildRoot.empty())
    return fail(kMismatch);
  return std::move(*bundle);
}

Result<std::string> offlineFile(const std::string& folder, const std::string& name,
                                const OfflineBundle& bundle) {
  QV_ASSIGN_OR_RETURN(std::string path, confinedArchivePath(folder, name));
  // The check on the name cannot see links, so folder and file are both resolved and compared
  // again. Resolving the folder as well lets a bundle be reached through a link.
  auto realFolder = resolved(folder);
  auto realFile = resolved(path);
  if (!realFolder || !realFile || !pathInside(*realFolder, *realFile)) return fail(kBadPath);
  auto digest = fileDigest(*realFile);
  auto listed = bundle.files.find(name);
  // The name must match a manifest key exactly, and the digests are compared as plain text.
  if (!digest || listed == bundle.files.end() || *digest != listed->second) return fail(kBadDigest);
  return path;
}

Result<std::string> relocateOfflinePath(const std::string& buildRoot, const std::string& root,
                                        const std::string& path) {
  if (!pathInside(buildRoot, path)) return fail("离线安装记录无效");
  const std::string base = core::cleanPath(buildRoot);
  const std::string cleaned = core::cleanPath(path);
  // Both paths were cleaned first, so the length of base is the right place to cut. With buildRoot
  // "/b/out/tools", 12 characters are dropped from "/b/out/tools/node/bin/node", leaving
  // "/node/bin/node"; the loop strips the slash and root "/u/tools" gives
  // "/u/tools/node/bin/node".
  std::string rel = cleaned.substr(base.size());
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  auto mapped = confinedArchivePath(root, rel);
  if (!mapped) return fail("离线安装记录无效");
  return *mapped;
}

Result<std::pair<std::string, OfflineBundle>> OfflineBundles::load() const {
  // Nothing is cached: each call asks for the program path and reads the manifest again.
  QV_ASSIGN_OR_RETURN(std::string program, context_.platform->programFile());
  const std::string folder = offlineFolderFor(program);
  QV_ASSIGN_OR_RETURN(OfflineBundle bundle,
                      readOfflineManifest(folder, context_.options.goos, context_.options.arch));
  return std::pair<std::string, OfflineBundle>{folder, std::move(bundle)};
}

Result<bool> OfflineBundles::importCLI(std::stop_token stop, core::Agent agent,
                                       const ProgressFn& progress) {
  const std::string& root = context_.root;
  // Both agents' imports write the runtime's files through the same
  // temporary names; one import at a time.
  auto serial = node_.serialize();
  auto loaded = load();
  if (!loaded) {
    // Returned before any progress line or write, so the caller can tell an absent bundle from a
    // broken one.
    if (loaded.error().is(errOfflineMissing)) return false;
    return std::unexpected(loaded.error());
  }
  const auto& [folder, bundle] = *loaded;
  progress("正在使用随包提供的离线命令行资源……");

  const std::string agentPrefix = "tools/" + agentWord(agent) + "/";
  for (const auto& [key, digest] : bundle.files) {
    // Skips the desktop installers and the other agent's files. The trailing slash in both
    // prefixes keeps a longer folder name from matching.
    if (!key.starts_with("tools/node/") && !key.starts_with(agentPrefix)) continue;
    // Files already renamed into place stay after a cancel; the next import skips those whose
    // digest still matches.
    if (stop.stop_requested()) return fail("cancelled", &errCancelled);
    QV_ASSIGN_OR_RETURN(std::string source, offlineFile(folder, key, bundle));
    // Drops the six characters of "tools/", so "tools/node/v24.2.0/bin/node" becomes
    // "node/v24.2.0/bin/node" under root.
    QV_ASSIGN_OR_RETURN(std::string target, confinedArchivePath(root, key.substr(6)));
    if (auto present = fileDigest(target); present && *present == digest) continue;
    // The copy is made beside its target, so the rename stays in one folder and replaces an older
    // file in a single step.
    const std::string part = target + ".offline-part";
    // Clears what an interrupted import may have left; ENOENT is the normal case.
    if (::unlink(part.c_str()) != 0 && errno != ENOENT)
      return fail(errnoError("remove", part, errno));
    // The manifest records no modes, so each file is made executable for its owner.
    QV_TRY(copyToolFile(source, part, 0700));
    if (::rename(part.c_str(), target.c_str()) != 0) {
      // Saved before unlink, which may overwrite errno.
      const int err = errno;
      ::unlink(part.c_str());
      return fail(errnoError("rename", part, err));
    }
  }

  QV_ASSIGN_OR_RETURN(std::string runtimeText,
                      readBundleText(folder, "tools/node/active.json", bundle));
  auto runtimeJson = parseJson(runtimeText);
  if (!runtimeJson || !runtimeJson->is_object() ||
      (runtimeJson->contains("path") && !(*runtimeJson)["path"].is_string()))
    return fail("离线运行环境记录无效");
  std::string node = jsonString(*runtimeJson, "path");
  // A path already under root is kept; otherwise it must lie in buildRoot or the import fails.
  if (!pathInside(root, node)) {
    QV_ASSIGN_OR_RETURN(node, relocateOfflinePath(bundle.buildRoot, root, node));
  }
  JsonWriter w;
  w.beginObject().field("path", node).endObject();
  QV_TRY(makeDirs(root + "/node", 0700));
  // Replaces the copy of this record that the loop above put here with the build machine's path.
  QV_TRY(writePrivateFile(root + "/node/active.json", w.str()));

  QV_ASSIGN_OR_RETURN(std::string toolText,
                      readBundleText(folder, agentPrefix + "active.json", bundle));
  auto record = decodeToolEntry(toolText);
  if (!record) return fail("离线命令行记录无效");
  QV_ASSIGN_OR_RETURN(record->program,
                      relocateOfflinePath(bundle.buildRoot, root, record->program));
  for (auto& arg : record->args) {
    // Arguments that do not start with a slash pass unchanged. An absolute one outside buildRoot
    // fails the import.
    if (!arg.starts_with("/")) continue;
    QV_ASSIGN_OR_RETURN(arg, relocateOfflinePath(bundle.buildRoot, root, arg));
  }
  node_.setPath(node);
  // The launcher before the record, as after a network install.
  QV_TRY(npm_.writeLauncher(agent, *record));
  QV_TRY(makeDirs(root + "/" + agentWord(agent), 0700));
  QV_TRY(
      writePrivateFile(root + "/" + agentWord(agent) + "/active.json", encodeToolEntry(*record)));
  // What was learnt about the tool before this import is out of date, so this comes before the
  // cliReady check.
  rows_.forgetProbe(agent);
  // A failure here leaves the copied files, launcher and records in place but returns before the
  // PATH block is written.
  if (!npm_.cliReady(agent)) return fail("离线命令行启动验证失败");
  // The launcher is found by new login shells only through the PATH block,
  // as after a network install.
  QV_TRY(npm_.persistToolPath());
  return true;
}

Result<std::pair<std::string, GUIRelease>> OfflineBundles::gui(core::Agent agent) const {
  // Unlike importCLI, a missing bundle is passed on as an error.
  QV_ASSIGN_OR_RETURN(auto loaded, load());
  const auto& [folder, bundle] = loaded;
  auto release = bundle.gui.find(agentWord(agent));
  if (release == bundle.gui.end()) return fail("离线资源包缺少桌面版");
  // The key follows the build's naming, such as "gui/claude.dmg" for Format "dmg". The digest
  // comes from the manifest's files, not from the release, whose SHA256 the build leaves empty for
  // Claude.
  QV_ASSIGN_OR_RETURN(
      std::string path,
      offlineFile(folder, "gui/" + agentWord(agent) + "." + release->second.Format, bundle));
  return std::pair<std::string, GUIRelease>{path, release->second};
}

}  // namespace qv::installer
