/*
 * Checks the URL, address and progress-text rules with tables of cases, then drives ToolDownloader
 * through a proxy to a fake TLS server and compares files, requests, texts and errors. The
 * Downloads fixture clears the shared fakes before each test and keeps the cache in a temporary
 * folder, so recorded requests belong to the running test. Faults are queued per path and the
 * tests count on each one serving a single request, in order: a fault meant to defeat both
 * attempts of one file call is queued twice. Downloaders from the same test use one cache folder
 * and one DownloadShare, which the test of concurrent callers depends on.
 */
#include "installer/tool_download.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "testing/engine_harness.h"
#include "testing/test_files.h"
#include "testing/tls_fakes.h"

namespace qv::installer {
namespace {

TEST(DownloadRules, GeneralRuleTakesOnlyPlainHttpsToListedHosts) {
  const std::string host = downloadHosts()[0];
  // Index 18 is the last of the 19 listed hosts, so a shorter list has to change this line too.
  const std::string last = downloadHosts()[18];
  const std::string domain = build::kDesktopMirrorDomain;
  std::string upper = host;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Several rows turn on the URL's text rather than its parsed parts. A bare "#" passes because
  // nothing follows it, while "#part" fails. "@host" and "host:" are refused although the user or
  // port is empty. "a.claudeapp" fails because the part before the mirror domain may not contain a
  // dot, and the domain alone fails because it has no label at all.
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://" + host + "/pkg/latest", true},
      {"https://" + last + "/a?x=1", true},
      {"HTTPS://" + upper + "/pkg", true},
      {"https://" + host + "/pkg#", true},
      {"http://" + host + "/pkg", false},
      {"ftp://" + host + "/pkg", false},
      {"https://user@" + host + "/", false},
      {"https://@" + host + "/", false},
      {"https://user:pw@" + host + "/", false},
      {"https://" + host + ":443/", false},
      {"https://" + host + ":8443/", false},
      {"https://" + host + ":/", false},
      {"https://" + host + "/pkg#part", false},
      {"https://sub." + host + "/", false},
      {"https://" + host + ".other.test/", false},
      {"https://other.test/?h=" + host, false},
      {"https://claudeapp." + domain + "/x.zip", true},
      {"https://claudeapp-eu." + domain + "/x.zip", true},
      {"https://CodexApp2." + domain + "/x.zip", true},
      {"https://a.claudeapp." + domain + "/", false},
      {"https://mirror." + domain + "/", false},
      {"https://" + domain + "/", false},
      {"https://claudeapp." + domain + ".other.test/", false},
      {"https://claudeapp." + domain + ":443/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedDownloadURL(c.url), c.allowed) << c.url;
}

TEST(DownloadRules, OverrideRuleTakesAnyHostButLoopbackNames) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://mirror.qv.test/claude.zip", true},
      {"https://10.0.0.5/claude.zip", true},
      {"https://[2001:db8::1]/claude.zip", true},
      {"https://localhost/x", false},
      {"https://LocalHost/x", false},
      {"https://127.0.0.1/x", false},
      {"https://127.8.9.10/x", false},
      {"https://[::1]/x", false},
      // libcurl reads this as 127.0.0.1, and that is where it would connect.
      {"https://0x7f.1/x", false},
      {"https://2130706433/x", false},
      {"http://10.0.0.5/x", false},
      {"https://10.0.0.5:443/x", false},
      {"https://u@10.0.0.5/x", false},
      {"https://[2001:db8::1]:443/x", false},
      {"https://10.0.0.5/x#f", false},
      {"https:///x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedOverrideMirrorURL(c.url), c.allowed) << c.url;
}

TEST(DownloadRules, ConnectedAddresses) {
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"10.1.2.3", true},
      {"192.168.1.4", true},
      {"93.184.216.34", true},
      {"2001:db8::1", true},
      {"127.0.0.1", false},
      {"127.9.9.9", false},
      {"0.0.0.0", false},
      {"169.254.169.254", false},
      {"::1", false},
      {"::", false},
      {"::ffff:127.0.0.1", false},
      {"[::ffff:127.0.0.1]", false},
      {"::ffff:10.0.0.1", true},
      {"fe80::1", false},
      {"", false},
      {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedConnectedAddress(c.address), c.allowed) << c.address;
}

TEST(DownloadProgress, Texts) {
  // Row one: 1572864 bytes are 1.5 MB, 75% of 2.0 MB, but the speed counts only the 0.5 MB past
  // the offset. Row two: 12.5 of 80 MB is 15.625%, cut to 15 and not rounded. Row three has no
  // total, hence no percentage. In the last row 0.05 s is not above the threshold, so the speed
  // stays 0.0.
  struct Case {
    std::uint64_t current, total, offset;
    double elapsed;
    const char* text;
  } cases[] = {
      {1572864, 2097152, 1048576, 1.0, "正在下载：1.5 / 2.0 MB（75%） · 0.5 MB/s"},
      {13107200, 83886080, 0, 1.25, "正在下载：12.5 / 80.0 MB（15%） · 10.0 MB/s"},
      {3145728, 0, 0, 2.0, "正在下载：3.0 MB · 1.5 MB/s"},
      {1048576, 1048576, 0, 0.05, "正在下载：1.0 / 1.0 MB（100%） · 0.0 MB/s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(downloadProgressText(c.current, c.total, c.offset, c.elapsed), c.text);
}

using namespace std::chrono_literals;
using qv::testing::FakeFault;

// Bytes that are not one letter repeated, so a piece in the wrong place shows.
std::string payload(std::size_t n, std::uint32_t seed = 7) {
  std::string out(n, '\0');
  for (auto& c : out) {
    // Unsigned arithmetic wraps, so one seed gives the same bytes on each call, and tests may call
    // payload again instead of keeping a copy. The top byte is used because the low bits of such a
    // generator repeat after very short periods.
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// Downloads over real TLS from the loopback fakes, through the proxy.
class Downloads : public ::testing::Test {
 protected:
  qv::testing::DownloadFakes& fakes = qv::testing::downloadFakes();
  qv::testing::TempDir dir;
  // It has to be a listed host, or file would reject the URL before any request reached the proxy.
  std::string host = downloadHosts()[1];
  // What the test's downloaders share, as one engine's do.
  std::shared_ptr<DownloadShare> share = std::make_shared<DownloadShare>();

  void SetUp() override {
    fakes.server->reset();
    fakes.proxy->reset();
  }
  // Each call gives a downloader with its own client and its own in-memory cards, but with the
  // test's cache folder and share. Tests that need a stall to end an attempt pass a shorter limit
  // than the 30 s default.
  ToolDownloader make(std::chrono::milliseconds stall = 30s) {
    auto client = newDownloadClientWithAllow(
        allowedDownloadURL,
        {.proxy = ProxyConfig{.httpsProxy = fakes.proxy->url()}, .caFile = fakes.ca.caFile});
    // The rule is given twice: the client applies it to redirect targets, the downloader to the
    // URL it is called with.
    return ToolDownloader(client, dir.path() + "/cache", allowedDownloadURL, share, stall);
  }
  std::string url(const std::string& path) const { return "https://" + host + path; }
  // Repeats how file names a cache entry, the SHA-256 of the whole URL without an extension; the
  // two must change together.
  std::string cached(const std::string& path) const {
    return dir.path() + "/cache/" + sha256Hex(url(path));
  }
  std::vector<qv::testing::FakeRequest> requests() { return fakes.server->requests(); }
  Result<std::string> fetch(ToolDownloader& d, const std::string& path, const std::string& expected,
                            std::vector<std::string>* texts = nullptr) {
    // The empty stop token can never request a stop, so a call made through fetch cannot be
    // cancelled.
    return d.file({}, url(path), expected, [&](const std::string& t) {
      if (texts != nullptr) texts->push_back(t);
    });
  }
};

TEST_F(Downloads, RedirectsAndHosts) {
  const std::string body = payload(5000);
  fakes.server->put("/f", body, "\"v1\"");
  // A rejected redirect counts as a retryable failure, so each of the two attempts uses up one of
  // these faults.
  fakes.server->fault("/off", FakeFault{.redirectTo = "https://elsewhere.qv.invalid/f"});
  fakes.server->fault("/off", FakeFault{.redirectTo = "https://elsewhere.qv.invalid/f"});
  auto d = make();
  // Four redirects and the final answer make five requests, the most one chain may hold;
  // "/redirect/5/f" below is one too many.
  auto four = fetch(d, "/redirect/4/f", "");
  ASSERT_TRUE(four) << four.error().message();
  EXPECT_EQ(qv::testing::readFile(*four), body);
  EXPECT_EQ(requests().size(), 5u);
  for (const auto& r : requests()) EXPECT_EQ(r.userAgent, "Quorvantix-Installer/0.2");

  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {url("/redirect/5/f"), "installer download unavailable: transfer failed (redirect rejected)"},
      {url("/off"), "installer download unavailable: transfer failed (redirect rejected)"},
      {"https://elsewhere.qv.invalid/f", "download source rejected"},
      {"https://" + host + ":443/f", "download source rejected"},
      {"http://" + host + "/f", "download source rejected"},
  };
  for (const auto& c : cases) {
    // An empty Progress is allowed, since FileFetch tests it before each call.
    auto got = d.file({}, c.url, "", {});
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message(), c.error) << c.url;
  }
  // The refused redirect target and the refused URLs were never asked for.
  EXPECT_TRUE(fakes.proxy->refused().empty());
  for (const auto& t : fakes.proxy->tunnels()) EXPECT_NE(t, "elsewhere.qv.invalid:443");
}

TEST_F(Downloads, CacheWithAnExpectedDigest) {
  const std::string body = payload(20000);
  const std::string sum = sha256Hex(body);
  fakes.server->put("/node.tar.gz", body, "\"n1\"");
  auto d = make();
  ASSERT_TRUE(fetch(d, "/node.tar.gz", sum));
  auto before = requests().size();
  std::vector<std::string> texts;
  // The digest of the file on disk decides this call, so the only sign of it is the cache text and
  // an unchanged request count.
  auto again = fetch(d, "/node.tar.gz", qv::asciiLower(sum), &texts);
  ASSERT_TRUE(again);
  EXPECT_EQ(texts, std::vector<std::string>{"正在使用已校验的下载缓存……"});
  EXPECT_EQ(requests().size(), before);

  // A finished .part, as a kill after the last byte leaves it, is moved
  // into place without a request or a text, and its etag file goes with it.
  std::filesystem::rename(*again, *again + ".part");
  qv::testing::writeFile(*again + ".part.etag", "\"n1\"");
  texts.clear();
  ASSERT_TRUE(fetch(d, "/node.tar.gz", sum, &texts));
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(requests().size(), before);
  EXPECT_EQ(qv::testing::readFile(*again), body);
  EXPECT_FALSE(std::filesystem::exists(*again + ".part.etag"));

  // A file that does not match is refused and leaves nothing to resume.
  fakes.server->put("/bad", body, "\"b1\"");
  // A digest mismatch ends the call without a second attempt. Had the .part and its etag file
  // stayed, the next call would try to resume from the wrong bytes.
  auto bad = fetch(d, "/bad", sha256Hex("other"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "下载文件校验失败，请重新下载");
  EXPECT_FALSE(std::filesystem::exists(cached("/bad") + ".part"));
  EXPECT_FALSE(std::filesystem::exists(cached("/bad") + ".part.etag"));
}

TEST_F(Downloads, RevalidationWithTheCard) {
  const std::string body = payload(30000);
  fakes.server->put("/app.zip", body, "\"z1\"");
  auto d = make();
  auto first = fetch(d, "/app.zip", "");
  ASSERT_TRUE(first);
  // The ETag is stored with its own quotes, which therefore appear escaped in the JSON. The digest
  // is that of the bytes as they were received.
  EXPECT_EQ(qv::testing::readFile(*first + ".json"),
            "{\"etag\":\"\\\"z1\\\"\",\"sha256\":\"" + sha256Hex(body) + "\"}");
  EXPECT_FALSE(std::filesystem::exists(*first + ".part.etag"));

  std::vector<std::string> texts;
  ASSERT_TRUE(fetch(d, "/app.zip", "", &texts));
  // The file still has the card's digest, so its ETag goes out and the 304 answer leads back to
  // the cached path.
  EXPECT_EQ(requests().back().ifNoneMatch, "\"z1\"");
  EXPECT_EQ(texts, std::vector<std::string>{"正在使用已校验的官方安装包缓存……"});

  // Changed on disk: the card is not trusted, the file comes again whole.
  qv::testing::writeFile(*first, "changed");
  ASSERT_TRUE(fetch(d, "/app.zip", ""));
  // The digest of "changed" differs from the card's, which clears the ETag before the request is
  // built; with it, the server could answer 304 and the altered file would be returned.
  EXPECT_EQ(requests().back().ifNoneMatch, "");
  EXPECT_EQ(qv::testing::readFile(*first), body);

  // Deleted: the same, where a 304 would have handed out a missing path.
  std::filesystem::remove(*first);
  auto again = fetch(d, "/app.zip", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(requests().back().ifNoneMatch, "");
  EXPECT_EQ(qv::testing::readFile(*again), body);
}

// What a .part left by an earlier transfer turns into.
TEST_F(Downloads, Resume) {
  const std::string body = payload(50000);
  // A .part is resumed only when an ETag is stored beside it, so the last two rows send neither
  // Range nor If-Range and start from nothing. When the server ignores the range, the whole body
  // must replace the 1000 bytes, not follow them. A wrong offset is final and costs one request.
  struct Case {
    const char* name;
    std::string etag;  // of the .part; nullopt-like "-" for none
    FakeFault fault;
    std::string range;  // the request's Range header
    std::string error;
  } cases[] = {
      {"resumed", "\"r1\"", {}, "bytes=1000-", ""},
      {"server restarts", "\"r1\"", FakeFault{.ignoreRange = true}, "bytes=1000-", ""},
      {"wrong offset", "\"r1\"", FakeFault{.wrongOffset = true}, "bytes=1000-",
       "invalid download range"},
      {"empty etag file", "", {}, "", ""},
      {"no etag file", "-", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.server->reset();
    fakes.server->put("/r", body, "\"r1\"");
    if (c.fault.ignoreRange || c.fault.wrongOffset) fakes.server->fault("/r", c.fault);
    std::filesystem::create_directories(dir.path() + "/cache");
    const std::string part = cached("/r") + ".part";
    // The finished file of the row before would match the expected digest and be returned without
    // a request.
    std::filesystem::remove(cached("/r"));
    qv::testing::writeFile(part, body.substr(0, 1000));
    // Removed even when the row writes a new one, so that "no etag file" does not inherit the one
    // a failed row left behind.
    std::filesystem::remove(part + ".etag");
    if (c.etag != "-") qv::testing::writeFile(part + ".etag", c.etag);
    auto d = make();
    auto got = fetch(d, "/r", sha256Hex(body));
    auto reqs = requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.front().range, c.range);
    EXPECT_EQ(reqs.front().ifRange, c.range.empty() ? "" : "\"r1\"");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(qv::testing::readFile(*got), body);
      EXPECT_EQ(reqs.size(), 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(reqs.size(), 1u);  // no second attempt
    }
  }
}

TEST_F(Downloads, SecondAttemptResumesAfterAStallOrACut) {
  const std::string body = payload(400000);
  // The stall of 3 s outlasts the 800 ms limit given to make, so the client gives up first; the
  // cut ends the connection from the server's side. Both are retryable and leave the .part and its
  // ETag for the second attempt.
  for (auto fault : {FakeFault{.stallAt = 150000, .stallFor = 3s}, FakeFault{.cutAt = 150000}}) {
    fakes.server->reset();
    fakes.server->put("/s", body, "\"s1\"");
    fakes.server->fault("/s", fault);
    // Without this the second round would find the first round's file and card and send
    // If-None-Match instead of a plain first request.
    std::filesystem::remove_all(dir.path() + "/cache");
    auto d = make(800ms);
    std::vector<std::string> texts;
    auto got = fetch(d, "/s", "", &texts);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(qv::testing::readFile(*got), body);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].range.substr(0, 6), "bytes=");
    // The lower bound leaves room for bytes sent before the fault but not yet written to the
    // .part. stoul stops at the dash, so "bytes=150000-" reads as 150000.
    EXPECT_GE(std::stoul(reqs[1].range.substr(6)), 100000u);
    EXPECT_EQ(reqs[1].ifRange, "\"s1\"");
    ASSERT_FALSE(texts.empty());
    // The first progress report is not held back by the 300 ms spacing, so at least one text is
    // certain once body bytes arrive.
    EXPECT_TRUE(texts.front().starts_with("正在下载：")) << texts.front();
  }
}

TEST_F(Downloads, FailuresAndSentinels) {
  fakes.server->put("/gone", "x", "\"g\"");
  // Two attempts meet two different statuses, and the error names the last one, 404.
  fakes.server->fault("/gone", FakeFault{.status = 503});
  fakes.server->fault("/gone", FakeFault{.status = 404});
  auto d = make();
  auto got = fetch(d, "/gone", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "installer download unavailable: transfer failed (HTTP 404)");
  EXPECT_TRUE(got.error().wrapped("安装失败：").is(errDownloadUnavailable));

  // The parser reads one JSON value and stops, so the trailing word does no harm.
  fakes.server->put("/meta.json", "{\"version\":\"1.2.3\"} trailing", "");
  fakes.server->put("/sums.txt", payload(200000), "");
  fakes.server->fault("/bad.json", FakeFault{.status = 500});
  Json meta;
  ASSERT_TRUE(d.metadata({}, url("/meta.json"), meta));
  EXPECT_EQ(meta["version"], "1.2.3");
  EXPECT_EQ(requests().back().userAgent, "Quorvantix-Installer/0.2");
  // metadata makes a single attempt, so one queued fault is enough here.
  auto bad = d.metadata({}, url("/bad.json"), meta);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "installer download unavailable: metadata status 500");
  EXPECT_TRUE(bad.error().is(errDownloadUnavailable));
  EXPECT_EQ(d.metadata({}, "https://elsewhere.qv.invalid/x", meta).error().message(),
            "download source rejected");

  // The body is longer than the limit; the request allows a partial body, so the cut at 131072
  // bytes is a success and not an error.
  auto text = d.text({}, url("/sums.txt"), 131072);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, payload(200000).substr(0, 131072));
  EXPECT_EQ(requests().back().userAgent, "");
  auto missing = d.text({}, url("/none.txt"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errDownloadUnavailable));
}

TEST_F(Downloads, OneTransferPerPathAcrossDownloaders) {
  const std::string body = payload(300000);
  const std::string sum = sha256Hex(body);
  fakes.server->put("/one", body, "\"o1\"");
  // The 700 ms pause is well under the 30 s stall limit, so the transfer only slows down and holds
  // its path long enough for the second caller to arrive.
  fakes.server->fault("/one", FakeFault{.stallAt = 1000, .stallFor = 700ms});
  auto a = make();
  auto b = make();
  Result<std::string> first, second;
  std::vector<std::string> secondTexts;
  std::jthread t1([&] { first = fetch(a, "/one", sum); });
  // Gives the first thread time to take the gate of this path. The second caller then waits there
  // and, once let in, finds the finished file by its digest.
  std::this_thread::sleep_for(200ms);
  std::jthread t2([&] { second = fetch(b, "/one", sum, &secondTexts); });
  // Both threads write into locals of this test, so the results may be read only after the joins.
  t1.join();
  t2.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(secondTexts, std::vector<std::string>{"正在使用已校验的下载缓存……"});

  // A caller that gives up while another holds the path touches nothing.
  fakes.server->fault("/one", FakeFault{.stallAt = 1000, .stallFor = 700ms});
  // With the file gone, the next call has to transfer again and so holds the gate through the
  // stall.
  std::filesystem::remove(*first);
  std::jthread t3([&] { (void)fetch(a, "/one", sum); });
  std::this_thread::sleep_for(200ms);
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // The stop comes about 300 ms after the other transfer began, while its 700 ms stall still keeps
  // the gate closed. The wait ends without a place, so none is given back and the other caller's
  // hold is not disturbed.
  auto gaveUp = b.file(stop.get_token(), url("/one"), sum, {});
  ASSERT_FALSE(gaveUp);
  EXPECT_TRUE(gaveUp.error().is(errCancelled));
  t3.join();
  // One request from the first part and one from the third thread; the caller that gave up sent
  // none.
  EXPECT_EQ(requests().size(), 2u);
}

}  // namespace
}  // namespace qv::installer
