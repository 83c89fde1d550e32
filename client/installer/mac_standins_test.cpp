// The stand-ins of the macOS programs that unpack, copy and check desktop
// apps, run as the install runs them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "installer/mac_programs.h"
#include "testing/archive_fixtures.h"
#include "testing/mac_bundles.h"
#include "testing/test_files.h"

namespace qv::installer {
namespace {

namespace fs = std::filesystem;
using ::qv::testing::makeBundle;
using ::qv::testing::Ran;
using ::qv::testing::readFile;
using ::qv::testing::run;
using ::qv::testing::snapshot;
using ::qv::testing::writeFile;

// Takes the path from the build's own table, so the tests run the programs an install would run. A
// name other than ditto, hdiutil or codesign gives spctl.
std::string standin(const std::string& name) {
  const MacPrograms p = builtMacPrograms();
  return name == "ditto"      ? p.ditto
         : name == "hdiutil"  ? p.hdiutil
         : name == "codesign" ? p.codesign
                              : p.spctl;
}

// Keeps a test's bundles, archives, trust file and the programs' temporary files under one
// temporary folder.
class StandIns : public ::testing::Test {
 protected:
  // The programs run as child processes and learn both places from the environment, so these must
  // be set before the first run. The trust file itself is written by the tests that need one.
  void SetUp() override {
    env_.set("TMPDIR", root_.string());
    env_.set(::qv::testing::kSigningTrustEnv, (root_ / "trust").string());
  }
  // A test may take folders' permissions away; they are given back so the
  // folder can be removed.
  void TearDown() override {
    // Errors go to ec so that cleanup does not throw. A folder gets its permissions back before
    // the iterator steps into it, which lets the walk reach what lies below. Links are skipped
    // because fs::permissions would follow them.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms(0700), ec);
  }
  ::qv::testing::TempDir dir_{"qv-standins"};
  // Must stay below dir_, since members are initialised in the order of declaration.
  fs::path root_ = dir_.path();
  ::qv::testing::ScopedEnv env_;
};

// Signs a new bundle for each row, changes it after signing, and compares the answers of both
// programs. The trust file lists two keys as trusted but only one as accepted, which is how a
// bundle can pass codesign with 0 and still get 3 from spctl.
TEST_F(StandIns, SignatureChecksOfCodesignAndSpctl) {
  const auto key = ::qv::testing::newSigningKey();
  // Left out of the trust file, so its valid signature still counts as untrusted.
  const auto other = ::qv::testing::newSigningKey();
  const auto refused = ::qv::testing::newSigningKey();
  ::qv::testing::writeSigningTrust(root_ / "trust", {key.pub, refused.pub}, {key.pub});
  struct Case {
    std::string name;
    // Null leaves the bundle as it was signed.
    std::function<void(const fs::path& app)> change;
    const ::qv::testing::SigningKey* by;
    int verify;  // codesign --verify exit status
    int assess;  // spctl exit status
    // Text expected on standard error; empty means that it is not checked.
    std::string says;
  } cases[] = {
      {"sound", nullptr, &key, 0, 0, ""},
      {"modified", [](const fs::path& a) { writeFile(a / "Contents/Info.plist", "x"); }, &key, 1, 3,
       "file modified: Contents/Info.plist"},
      {"added", [](const fs::path& a) { writeFile(a / "Contents/Resources/extra", "x"); }, &key, 1,
       3, "file added: Contents/Resources/extra"},
      {"missing",
       [](const fs::path& a) {
         fs::remove(a / "Contents/Frameworks/Core.framework/Versions/A/Core");
       },
       &key, 1, 3, "file missing: Contents/Frameworks/Core.framework/Versions/A/Core"},
      {"relinked",
       [](const fs::path& a) {
         fs::remove(a / "Contents/Frameworks/Core.framework/Core");
         // The new link leads to the real file inside the bundle and is still reported as
         // modified, so the check covers where a link points and not just what it reaches.
         fs::create_symlink("Versions/A/Core", a / "Contents/Frameworks/Core.framework/Core");
       },
       &key, 1, 3, "file modified: Contents/Frameworks/Core.framework/Core"},
      {"untrusted key", nullptr, &other, 1, 3, "not trusted"},
      {"trusted, not accepted", nullptr, &refused, 0, 3, "rejected"},
      {"unsigned", [](const fs::path& a) { fs::remove_all(a / "Contents/_CodeSignature"); }, &key,
       1, 3, "not signed at all"},
      {"forged manifest",
       [](const fs::path& a) {
         auto text = readFile(a / "Contents/_CodeSignature/CodeResources");
         // Both identifiers have ten characters, so the rest of the manifest stays in place and
         // only the signature over it breaks. Were the first one absent, replace would throw at
         // npos rather than let the row run on an unchanged manifest.
         text.replace(text.find("Q6L2SF6YDW"), 10, "2DC432GLL2");
         writeFile(a / "Contents/_CodeSignature/CodeResources", text);
       },
       &key, 1, 3, "invalid signature"},
  };
  for (const auto& c : cases) {
    // A folder for each row keeps one row's damage out of the next.
    const fs::path dir = root_ / c.name;
    const fs::path app = makeBundle(dir, {}, *c.by);
    if (c.change) c.change(app);
    Ran verify = run({standin("codesign"), "--verify", "--deep", "--strict", app.string()});
    Ran assess = run({standin("spctl"), "--assess", "--type", "execute", app.string()});
    EXPECT_EQ(verify.code, c.verify) << c.name << ": " << verify.err;
    EXPECT_EQ(assess.code, c.assess) << c.name << ": " << assess.err;
    if (!c.says.empty()) {
      // Either program may give the reason: in the "trusted, not accepted" row codesign succeeds
      // and the refusal is spctl's.
      EXPECT_NE((verify.err + assess.err).find(c.says), std::string::npos)
          << c.name << ": " << verify.err << assess.err;
    }
  }
}

// A link that leaves the bundle fails the strict check even when the
// manifest names it, and the details name the team on standard error.
TEST_F(StandIns, StrictLinksAndDetails) {
  const auto key = ::qv::testing::newSigningKey();
  ::qv::testing::writeSigningTrust(root_ / "trust", {key.pub}, {key.pub});
  const fs::path app = makeBundle(root_ / "a", {.name = "Codex.app", .team = "2DC432GLL2"}, key);
  Ran details = run({standin("codesign"), "-dv", "--verbose=4", app.string()});
  EXPECT_EQ(details.code, 0);
  EXPECT_EQ(details.out, "");
  // The newlines on both sides make this match a whole line, not part of a longer one.
  EXPECT_NE(details.err.find("\nTeamIdentifier=2DC432GLL2\n"), std::string::npos) << details.err;

  // The link sits in Contents, so three steps up pass Codex.app and a and end at root_, outside
  // the bundle.
  fs::create_symlink("../../../outside", app / "Contents/Resources");
  // Signing again puts the link into the manifest. Without this the check could fail for an added
  // file and prove nothing about links.
  ASSERT_TRUE(standin::signBundle(app.string(), "x", "2DC432GLL2", key.sec));
  Ran verify = run({standin("codesign"), "--verify", "--deep", "--strict", app.string()});
  EXPECT_EQ(verify.code, 1);
  EXPECT_NE(verify.err.find("outside the bundle: Contents/Resources"), std::string::npos)
      << verify.err;
  EXPECT_EQ(run({standin("codesign"), "-dv", "--verbose=4", (root_ / "none.app").string()}).code,
            1);
  // With no trust file nothing is trusted.
  fs::remove(root_ / "trust");
  // A new, unchanged bundle, so that the absent trust file is the one reason left to fail.
  const fs::path plain = makeBundle(root_ / "b", {}, key);
  EXPECT_EQ(run({standin("codesign"), "--verify", "--deep", "--strict", plain.string()}).code, 1);
}

// Compares whole trees by snapshot after unpacking a zip and after copying a bundle, then tries
// the cases that must be refused.
TEST_F(StandIns, DittoUnpacksAndCopiesKeepingModesAndLinks) {
  const auto key = ::qv::testing::newSigningKey();
  const fs::path app = makeBundle(root_ / "src", {}, key);
  ::qv::testing::makeZip(root_ / "src", root_ / "app.zip");
  ASSERT_EQ(run({standin("ditto"), "-x", "-k", (root_ / "app.zip").string(),
                 (root_ / "unzipped").string()})
                .code,
            0);
  EXPECT_EQ(snapshot(root_ / "unzipped"), snapshot(root_ / "src"));
  // Shows that a snapshot records modes, so the equality above also covers the program's
  // executable bits.
  EXPECT_NE(snapshot(root_ / "src").find("755 Claude.app/Contents/MacOS/Claude "),
            std::string::npos);

  // Neither apps nor .q-copy exists yet, so ditto has to make the parent folders.
  const fs::path copy = root_ / "apps/.q-copy/Claude.app";
  ASSERT_EQ(run({standin("ditto"), app.string(), copy.string()}).code, 0);
  EXPECT_EQ(snapshot(copy), snapshot(app));
  // Never over what exists, never from nothing.
  EXPECT_EQ(run({standin("ditto"), app.string(), copy.string()}).code, 1);
  EXPECT_EQ(run({standin("ditto"), (root_ / "none").string(), (root_ / "n2").string()}).code, 1);
  // The failed copy must not leave an empty destination behind.
  EXPECT_FALSE(fs::exists(root_ / "n2"));

  // A link out of the folder in a zip is refused.
  using ::qv::testing::ArchiveItem;
  // From badout/Claude.app/Contents the link's three steps up end at root_, one level above the
  // folder being unpacked into.
  writeFile(root_ / "bad.zip",
            ::qv::testing::buildArchive(ArchiveFormat::kZip,
                                        {{"Claude.app/Contents/Info.plist", AE_IFREG, "x"},
                                         {"Claude.app/Contents/l", AE_IFLNK, "", "../../../etc"}}));
  Ran bad = run(
      {standin("ditto"), "-x", "-k", (root_ / "bad.zip").string(), (root_ / "badout").string()});
  EXPECT_EQ(bad.code, 1);
  // is_symlink looks at the link itself; exists would follow it and miss one that leads nowhere.
  EXPECT_FALSE(fs::is_symlink(root_ / "badout/Claude.app/Contents/l"));
}

// Takes one mount folder through failed attaches, a good attach, a second attach and two detaches,
// then checks the log they leave.
TEST_F(StandIns, HdiutilAttachesReadOnlyAndDetachesOnlyWhatIsAttached) {
  const auto key = ::qv::testing::newSigningKey();
  makeBundle(root_ / "src", {}, key);
  ::qv::testing::makeDiskImage(root_ / "src", root_ / "app.iso");
  // Starts like the good image but breaks off after 40000 bytes.
  writeFile(root_ / "broken.iso", readFile(root_ / "app.iso").substr(0, 40000));
  ::qv::testing::makeZip(root_ / "src", root_ / "app.zip");
  const fs::path mount = root_ / "mount";
  // Made beforehand because fs::is_empty throws on a missing path.
  fs::create_directory(mount);
  auto attach = [&](const fs::path& image) {
    return run({standin("hdiutil"), "attach", image.string(), "-readonly", "-nobrowse",
                "-mountpoint", mount.string()});
  };
  auto detach = [&] { return run({standin("hdiutil"), "detach", mount.string()}); };

  EXPECT_EQ(detach().code, 1);  // nothing attached yet
  // none.iso is never created, so the list covers a damaged image, another format and a missing
  // file.
  for (const char* bad : {"broken.iso", "app.zip", "none.iso"}) {
    EXPECT_EQ(attach(root_ / bad).code, 1) << bad;
    EXPECT_TRUE(fs::is_empty(mount)) << bad;
  }
  ASSERT_EQ(attach(root_ / "app.iso").code, 0);
  EXPECT_EQ(snapshot(mount), snapshot(root_ / "src"));
  // 0222 masks the write bits of owner, group and others; none may be set while the image is
  // attached.
  EXPECT_EQ(::qv::testing::modeOf(mount) & 0222, 0u);
  EXPECT_EQ(attach(root_ / "app.iso").code, 1);  // already attached, not empty
  EXPECT_EQ(detach().code, 0);
  EXPECT_TRUE(fs::is_empty(mount));
  EXPECT_EQ(detach().code, 1);
  // The log holds the resolved path, which differs from mount when the temporary folder is reached
  // through a link.
  const std::string real = fs::canonical(mount).string();
  // The folder lies under the TMPDIR given in SetUp and is named by user id. One line for each
  // success is expected, so refused attaches and detaches must leave no trace.
  EXPECT_EQ(readFile(root_ / ("quorvantix-hdiutil-" + std::to_string(::getuid())) / "attach.log"),
            "attach " + real + "\ndetach " + real + "\n");
}

}  // namespace
}  // namespace qv::installer
