// The desktop app's sources: the override list and its entries, the
// mirror's and the cask's releases, the zip test and the disk check.
#include "installer/gui_sources.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/build_config.h"
#include "installer/install_failure.h"
#include "installer/tool_download.h"
#include "installer/tool_manager.h"
#include "installer/tool_test_util.h"
#include "testing/engine_harness.h"
#include "testing/test_files.h"
#include "testing/tls_fakes.h"

namespace qv::installer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Parses one list holding every kind of entry, then tries the entries one at a time through
// pickOverrideRelease. Most entries are named for a rule rather than an agent, which the parser
// accepts because it keeps agent names as plain text.
TEST(GUISources, OverrideEntries) {
  const GUIOverrideList list = parseGUIOverrideList(R"({
    "claude": {"mac": " https://dl.example.com/Claude.dmg "},
    "codex": {"mac": "https://dl.example.com/ChatGPT.dmg", "mac-intel": "  "},
    "blank": {"mac": " \t"},
    "port": {"mac": "https://dl.example.com:8443/a.dmg"},
    "default-port": {"mac": "https://dl.example.com:443/a.dmg"},
    "user": {"mac": "https://me@dl.example.com/a.dmg"},
    "loopback": {"mac": "https://127.0.0.1/a.dmg"},
    "local": {"mac": "https://localhost/a.dmg"},
    "plain": {"mac": "http://dl.example.com/a.dmg"},
    "zip": {"mac": "https://dl.example.com/App.ZIP?x=1"},
    "zip-query": {"mac": "https://dl.example.com/app?name=a.zip"},
    "intel": {"mac-intel": "https://dl.example.com/intel.dmg", "mac": "https://dl.example.com/m.dmg"}
  })");
  // Each case's entry is looked up as the entry of its agent, or of claude
  // where the entry is named for the rule it breaks.
  struct Case {
    std::string agent, key, url, format;  // url empty: no release
  } cases[] = {
      {"claude", "mac", "https://dl.example.com/Claude.dmg", "dmg"},
      {"codex", "mac-intel", "https://dl.example.com/ChatGPT.dmg", "dmg"},  // "mac" fallback
      {"intel", "mac-intel", "https://dl.example.com/intel.dmg", "dmg"},
      {"blank", "mac", "", ""},
      {"port", "mac", "", ""},
      {"default-port", "mac", "", ""},
      {"user", "mac", "", ""},
      {"loopback", "mac", "", ""},
      {"local", "mac", "", ""},
      {"plain", "mac", "", ""},
      {"zip", "mac", "https://dl.example.com/App.ZIP?x=1", "zip"},
      {"zip-query", "mac", "https://dl.example.com/app?name=a.zip", "dmg"},
      {"absent", "mac", "", ""},
  };
  for (const auto& c : cases) {
    // Names such as "port" are no agent, so they fall back to Claude. The key comes from the case
    // and not from guiPlatformKey, which is how "intel" can test "mac-intel" under Claude.
    const core::Agent agent = core::parseAgent(c.agent).value_or(core::Agent::Claude);
    // pickOverrideRelease looks entries up by agent id, so the case's entry is moved under that id
    // in a list of its own. For "absent" the list stays empty, which covers the path where the
    // agent has no entry.
    GUIOverrideList one;
    if (auto entry = list.find(c.agent); entry != list.end())
      one[std::string(core::agentId(agent))] = entry->second;
    auto release = pickOverrideRelease(one, agent, c.key, "dmg");
    if (c.url.empty()) {
      EXPECT_FALSE(release) << c.agent;
      continue;
    }
    // An assertion that ends the test, since the lines below dereference the release.
    ASSERT_TRUE(release) << c.agent;
    EXPECT_EQ(release->URL, c.url) << c.agent;
    EXPECT_EQ(release->Format, c.format) << c.agent;
    // An override entry is only a URL, so there is no digest to carry over.
    EXPECT_EQ(release->SHA256, "") << c.agent;
  }
  // A list of another shape, or one cut short, has no entries at all.
  for (const char* body : {R"({"claude":{"mac":7}})", R"({"claude":"x"})", R"([1])",
                           R"({"claude":{"mac":"https://dl.example.com/a.dmg"})"})
    EXPECT_TRUE(parseGUIOverrideList(body).empty()) << body;
}

// Expected values are put together from the same built settings, so the test holds for whatever
// origins the build sets, provided the download rules allow them.
TEST(GUISources, PlatformKeysAndMirror) {
  auto settings = builtGUISourceSettings();
  auto claude = mirrorGUIRelease("darwin", "amd64", core::Agent::Claude, settings);
  EXPECT_EQ(claude.URL, settings.claudeMirror + "/latest/mac");
  EXPECT_EQ(claude.Format, "dmg");
  // The system and architecture are the same as for Claude above; only the agent changes the key
  // from "mac" to "mac-intel".
  auto codex = mirrorGUIRelease("darwin", "amd64", core::Agent::Codex, settings);
  EXPECT_EQ(codex.URL, settings.codexMirror + "/latest/mac-intel");
  // The build's mirror origins and cask bases are on the download rules.
  EXPECT_TRUE(allowedDownloadURL(claude.URL));
  EXPECT_TRUE(allowedDownloadURL(codex.URL));
  for (const auto& url : caskURLs(core::Agent::Codex, settings))
    EXPECT_TRUE(allowedDownloadURL(url)) << url;
  // The indexes pin the order of the documents: the mirror at 0, the Homebrew API at 1.
  EXPECT_EQ(caskURLs(core::Agent::Codex, settings)[0],
            settings.caskMirror + "/homebrew-bottles/api/cask/chatgpt.json");
  EXPECT_EQ(caskURLs(core::Agent::Claude, settings)[1], settings.caskAPI + "/api/cask/claude.json");
}

TEST(GUISources, CaskDocuments) {
  // Taken from the download rules themselves so that the URLs built on it pass allowedDownloadURL.
  // The list must keep at least seven hosts.
  const std::string host = "https://" + std::string(downloadHosts()[6]);
  // Exactly the length caskGUIRelease accepts; the "63 characters" case is one short of it.
  const std::string digest(64, 'a');
  // In "Intel variation" sonoma is tried before ventura, so its URL replaces the arm64 one,
  // "no_check" becomes an empty digest and version 1.2.0 replaces 1.2.3. In "arm64 only" the sole
  // variation has a name that is not looked up, so the top-level arm64 URL stays and is refused.
  struct Case {
    std::string name;
    Json doc;
    std::string error;  // empty: a release
    std::string url, sha, version, format;
  } cases[] = {
      {"plain",
       {{"version", "1.2.3"}, {"url", host + "/Claude.dmg"}, {"sha256", digest}},
       "",
       host + "/Claude.dmg",
       digest,
       "1.2.3",
       "dmg"},
      {"no_check",
       {{"version", "1.2.3"}, {"url", host + "/C.zip"}, {"sha256", "no_check"}},
       "",
       host + "/C.zip",
       "",
       "1.2.3",
       "zip"},
      {"63 characters",
       {{"version", "1.2.3"}, {"url", host + "/C.dmg"}, {"sha256", std::string(63, 'a')}},
       "无效的桌面版校验信息",
       "",
       "",
       "",
       ""},
      {"comma",
       {{"version", "1.2.3,build-77"}, {"url", host + "/C.dmg"}, {"sha256", ""}},
       "",
       host + "/C.dmg",
       "",
       "1.2.3",
       "dmg"},
      {"arm64 only",
       {{"version", "1.2.3"},
        {"url", host + "/C-arm64.dmg"},
        {"sha256", digest},
        {"variations", {{"arm64_sonoma", {{"url", host + "/x.dmg"}}}}}},
       "官方清单暂未提供 Intel 桌面版",
       "",
       "",
       "",
       ""},
      {"Intel variation",
       {{"version", "1.2.3"},
        {"url", host + "/C-arm64.dmg"},
        {"sha256", digest},
        {"variations",
         {{"ventura", {{"url", host + "/old.dmg"}, {"sha256", ""}}},
          {"sonoma",
           {{"url", host + "/intel.ZIP"}, {"sha256", "no_check"}, {"version", "1.2.0"}}}}}},
       "",
       host + "/intel.ZIP",
       "",
       "1.2.0",
       "dmg"},
      {"off the rules",
       {{"version", "1.2.3"}, {"url", "https://evil.example/C.dmg"}},
       "没有找到适合这台电脑的官方桌面版",
       "",
       "",
       "",
       ""},
      {"no version",
       {{"url", host + "/C.dmg"}},
       "没有找到适合这台电脑的官方桌面版",
       "",
       "",
       "",
       ""},
  };
  for (const auto& c : cases) {
    auto release = caskGUIRelease(c.doc);
    if (!c.error.empty()) {
      ASSERT_FALSE(release) << c.name;
      // The message is what tells the three failures apart, so a change of wording in
      // caskGUIRelease has to be made here too.
      EXPECT_EQ(release.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(release) << c.name << ": " << release.error().message();
    EXPECT_EQ(release->URL, c.url) << c.name;
    EXPECT_EQ(release->SHA256, c.sha) << c.name;
    // For "comma" this compares "1.2.3", the part of "1.2.3,build-77" before the comma.
    EXPECT_EQ(release->Version, c.version) << c.name;
    EXPECT_EQ(release->Format, c.format) << c.name;
  }
}

TEST(GUISources, ZipSignaturesAndDiskCheck) {
  qv::testing::TempDir dir;
  // Lengths are given so that each string holds exactly the bytes meant. The third and fourth
  // bytes are checked separately, which is why 3 followed by 6 passes, while "PK" and a single
  // byte more is too short.
  struct Case {
    std::string bytes;
    bool zip;
  } cases[] = {
      {std::string("PK\3\4rest", 8), true}, {std::string("PK\3\6", 4), true},
      {std::string("PK\7\x08", 4), true},   {std::string("PK\5\5", 4), false},
      {std::string("PK\4\4", 4), false},    {std::string("PK\3", 3), false},
      {"\x1f\x8b\x08\x00", false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/f";
    qv::testing::writeFile(path, c.bytes);
    EXPECT_EQ(isZIPFile(path), c.zip) << c.bytes.size();
  }
  // A file that cannot be opened counts as no zip rather than as an error.
  EXPECT_FALSE(isZIPFile(dir.path() + "/none"));

  // Makes a free space function that ignores the folder and reports a fixed number of bytes.
  auto freeIs = [](std::int64_t bytes) {
    return [bytes](const std::string&) -> Result<std::int64_t> { return bytes; };
  };
  // 1.5 × 1024³ = 1610612736, exactly Claude's need, so this tests that the limit itself passes.
  // The Codex figure below is 3 × 1024³ = 3221225472.
  EXPECT_TRUE(checkGUIDisk(core::Agent::Claude, "/h", freeIs(1610612736)));
  EXPECT_TRUE(checkGUIDisk(core::Agent::Codex, "/h", freeIs(3221225472)));
  // A failed query must not block an install, so the check passes when the free space is unknown.
  EXPECT_TRUE(checkGUIDisk(
      core::Agent::Codex, "/h",
      [](const std::string&) -> Result<std::int64_t> { return fail("statvfs failed"); }));
  // One byte below the need is the largest amount that fails.
  auto low = checkGUIDisk(core::Agent::Codex, "/h", freeIs(3221225471));
  ASSERT_FALSE(low);
  // The structured failure is recovered from the general error; the pointer is null when there is
  // none, so it is checked before use.
  const InstallFailure* f = installFailureOf(low.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->code, "disk");
  EXPECT_EQ(f->stage, "verify");
  EXPECT_EQ(f->source, "local");
  // The code is expected in capitals, although checkGUIDisk passes it with a small x.
  EXPECT_EQ(f->nativeCode, "0X80070070");
  EXPECT_FALSE(checkGUIDisk(core::Agent::Claude, "/h", freeIs(1610612735)));
}

// The override list over real TLS: fetched once per freshness period, a
// failed or oversized fetch kept as an empty list for as long.
class OverrideList : public ToolTreeTest {
 protected:
  // A reference to fakes the fixture does not own, so SetUp resets them to keep one test's files,
  // faults and recorded requests out of the next.
  qv::testing::DownloadFakes& fakes = qv::testing::downloadFakes();
  // A host from the download rules, so this needs at least nineteen entries in that list.
  const std::string origin = "https://" + std::string(downloadHosts()[18]);
  void SetUp() override {
    ToolTreeTest::SetUp();
    fakes.server->reset();
    fakes.proxy->reset();
  }
  // Each call gives a new manager that has kept no list yet, so its first lookup fetches whatever
  // earlier managers did.
  std::unique_ptr<ToolManager> make(std::chrono::milliseconds fresh = 300s) {
    ToolManagerOptions options;
    // Requests for the origin go through the fake proxy and end at the fake server, where they can
    // be counted.
    options.gui.proxy = ProxyConfig{.httpsProxy = fakes.proxy->url()};
    options.gui.overrideFresh = fresh;
    // Shorter than the default of two seconds, and well below the two-second stall used in the
    // slow list test.
    options.gui.overrideLimit = 500ms;
    auto m = std::make_unique<ToolManager>(platform_, options);
    // The spaces and extra slashes must be stripped by setOrigin, otherwise the request target
    // would not be the exact path that listRequests counts.
    m->setOrigin(" " + origin + "// ");
    return m;
  }
  std::size_t listRequests() {
    std::size_t n = 0;
    for (const auto& r : fakes.server->requests())
      if (r.target == "/client-dist/gui-mirrors.json") ++n;
    return n;
  }
};

// Counts requests at the server to tell a kept list from a fetched one: one request for the first
// manager, two more for the second and none for the third.
TEST_F(OverrideList, FetchedOncePerPeriod) {
  fakes.server->put("/client-dist/gui-mirrors.json",
                    R"({"claude":{"mac":"https://dl.example.com/Claude.dmg"}})", "\"l1\"");
  auto m = make();
  auto first = m->desktop().overrideRelease({}, core::Agent::Claude);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->URL, "https://dl.example.com/Claude.dmg");
  // Codex has no entry in the list. The lookup is answered from the copy fetched for Claude, so
  // the count stays at one.
  EXPECT_FALSE(m->desktop().overrideRelease({}, core::Agent::Codex));
  EXPECT_EQ(listRequests(), 1u);
  EXPECT_EQ(fakes.server->requests().at(0).userAgent, "Quorvantix-Installer/0.2");

  // A stale copy is fetched again; now the list is gone and so is the entry.
  auto quick = make(0ms);
  fakes.server->fault("/client-dist/gui-mirrors.json", {.status = 404});
  EXPECT_FALSE(quick->desktop().overrideRelease({}, core::Agent::Claude));
  // The fault covers a single request, so this second fetch gets the list again and finds the
  // entry.
  EXPECT_TRUE(quick->desktop().overrideRelease({}, core::Agent::Claude));
  EXPECT_EQ(listRequests(), 3u);

  auto none = make();
  // An origin that is blank after trimming leaves nowhere to fetch from, so there is no release
  // and the count stays at three.
  none->setOrigin("  ");
  EXPECT_FALSE(none->desktop().overrideRelease({}, core::Agent::Claude));
  EXPECT_EQ(listRequests(), 3u);
}

TEST_F(OverrideList, SlowOrOversizedListsAreKeptEmpty) {
  fakes.server->put("/client-dist/gui-mirrors.json",
                    R"({"claude":{"mac":"https://dl.example.com/Claude.dmg"}})", "\"l1\"");
  // Stalls before the first byte for 2 s, four times the 500 ms limit set in make, so the fetch
  // runs out of time.
  fakes.server->fault("/client-dist/gui-mirrors.json", {.stallAt = 0, .stallFor = 2s});
  auto slow = make();
  EXPECT_FALSE(slow->desktop().overrideRelease({}, core::Agent::Claude));
  // The list answers now, but the failed fetch holds for the period.
  EXPECT_FALSE(slow->desktop().overrideRelease({}, core::Agent::Claude));
  // A single request shows that the second lookup used the kept empty list and did not try again.
  EXPECT_EQ(listRequests(), 1u);

  // The body is valid and has a good Claude entry; the 70000-character key only makes it too long.
  // A lookup that finds nothing is therefore due to the size and not to the shape.
  std::string big = R"({"claude":{"mac":"https://dl.example.com/Claude.dmg"},"pad":{")" +
                    std::string(70000, 'x') + R"(":""}})";
  fakes.server->put("/client-dist/gui-mirrors.json", big, "\"l2\"");
  // A new manager is needed here, as the slow one would still be holding its empty list and would
  // not fetch this body.
  EXPECT_FALSE(make()->desktop().overrideRelease({}, core::Agent::Claude));
}

}  // namespace
}  // namespace qv::installer
