#include "update.h"

#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "test_support.h"
#include "testing/archive_fixtures.h"
#include "testing/fake_relay.h"

namespace qv::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& data,
                fs::perms perms = fs::perms::owner_all) {
  std::ofstream(p, std::ios::binary) << data;
  fs::permissions(p, perms);
}

// Runs a command and returns its standard output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

std::string base64(const std::string& bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

using test_support::TempDir;

// A minisign key pair made for this test run with Debian's minisign.
struct SigningKey {
  TempDir dir;
  std::string setting;  // the base64 form of the public key file

  SigningKey() {
    run("minisign -G -W -p " + (dir.path / "k.pub").string() + " -s " +
        (dir.path / "k.sec").string() + " >/dev/null 2>&1");
    setting = base64(read_file(dir.path / "k.pub"));
  }
  // The feed's signature field for the bytes: the base64 of the .minisig.
  std::string sign(const std::string& bytes, const std::string& trusted, bool legacy = false) {
    fs::path msg = dir.path / "msg", sig = dir.path / "msg.sig";
    write_file(msg, bytes);
    fs::remove(sig);
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir.path / "k.sec").string() +
        " -m " + msg.string() + " -x " + sig.string() + " -t '" + trusted + "' >/dev/null 2>&1");
    return base64(read_file(sig));
  }
};

// One entry of a package; programs are executable unless told.
struct Entry : qv::testing::ArchiveItem {
  Entry(std::string p, mode_t t = AE_IFREG, std::string c = "", unsigned m = 0755)
      : ArchiveItem{std::move(p), t, std::move(c), "", m} {}
};

std::string make_tar_gz(const std::vector<Entry>& entries) {
  return qv::testing::buildArchive(qv::ArchiveFormat::kTarGz, std::vector<qv::testing::ArchiveItem>(
                                                                  entries.begin(), entries.end()));
}

// The error text of a result, or "<ok>" for a success.
template <class R>
std::string err(const R& r) {
  return r ? std::string("<ok>") : r.error();
}

// An install folder's programs as shell scripts that tell their version.
std::vector<Entry> install_folder(const std::string& version) {
  return {{"./", AE_IFDIR, "", 0755},
          {"./quorvantix", AE_IFREG, "#!/bin/sh\necho " + version + "\n"},
          {"./quorvantix-engine", AE_IFREG, "#!/bin/sh\nexit 0\n"}};
}

// An install folder with an incompressible blob, so that its package arrives
// in many chunks.
std::vector<Entry> big_folder(const std::string& version, std::size_t filler_size = 20000) {
  auto entries = install_folder(version);
  std::string filler(filler_size, '\0');
  randombytes_buf(filler.data(), filler.size());
  entries.push_back({"./blob", AE_IFREG, filler});
  return entries;
}

TEST(UpdateRules, ChannelsEndpointsAndVersionOrder) {
  EXPECT_EQ(update_channel("0.2.0-beta.14"), "stable");
  EXPECT_EQ(update_channel("1.0.0-test.2"), "beta");
  EXPECT_EQ(update_endpoint("https://relay.example", "1.0.0-test.2").value(),
            "https://relay.example/client-dist/updates/beta/latest.json");
  EXPECT_EQ(update_endpoint("http://127.0.0.1:47380", "0.2.0").value(),
            "http://127.0.0.1:47380/client-dist/updates/stable/latest.json");
  EXPECT_EQ(update_endpoint("", "0.2.0").error(), kUpdateBadEndpoint);
  EXPECT_EQ(update_endpoint("not an origin", "0.2.0").error(), kUpdateBadEndpoint);

  struct Case {
    std::string a, b;
    std::optional<int> want;
  };
  for (const auto& c : std::vector<Case>{
           {"1.0.0", "1.0.0", 0},
           {"1.0.1", "1.0.0", 1},
           {"1.10.0", "1.9.0", 1},
           {"1.0.0", "1.0.0-rc.1", 1},
           {"1.0.0-alpha", "1.0.0-alpha.1", -1},
           {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
           {"1.0.0-beta.2", "1.0.0-beta.11", -1},
           {"0.2.0-beta.14", "0.2.0-beta.9", 1},
           {"1.0.0+build.5", "1.0.0", 0},
           {"1.0", "1.0.0", std::nullopt},
           {"01.0.0", "1.0.0", std::nullopt},
           {"1.0.0-01", "1.0.0", std::nullopt},
           {"v1.0.0", "1.0.0", std::nullopt},
       }) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(Minisign, VerifiesBothFormsAndTheTrustedComment) {
  SigningKey key, other;
  auto pk = parse_public_key(key.setting);
  ASSERT_TRUE(pk.has_value());
  // The key line alone is accepted too; junk is not.
  std::string key_line;
  {
    std::istringstream lines(read_file(key.dir.path / "k.pub"));
    std::getline(lines, key_line);
    std::getline(lines, key_line);
  }
  EXPECT_EQ(parse_public_key(key_line)->pk, pk->pk);
  EXPECT_FALSE(parse_public_key("").has_value());
  EXPECT_FALSE(parse_public_key("RWQ=").has_value());

  const std::string msg = "package bytes";
  TempDir files;
  const std::string good = (files.path / "good").string(), bad = (files.path / "bad").string();
  write_file(good, msg);
  write_file(bad, msg + "!");
  for (bool legacy : {false, true}) {
    const std::string sig = key.sign(msg, "version:1.2.3\tfile:x", legacy);
    auto comment = verify_minisign(*pk, msg, sig);
    ASSERT_TRUE(comment.has_value()) << comment.error();
    EXPECT_EQ(signed_version(*comment), "1.2.3");
    EXPECT_FALSE(verify_minisign(*pk, msg + "!", sig));
    // The same over a file, read in pieces; a file over the limit is refused.
    EXPECT_EQ(verify_minisign_file(*pk, good, sig, 1000).value_or("<failed>"), *comment);
    EXPECT_FALSE(verify_minisign_file(*pk, bad, sig, 1000).has_value());
    EXPECT_FALSE(verify_minisign_file(*pk, good, sig, msg.size() - 1).has_value());
    EXPECT_FALSE(verify_minisign_file(*pk, good + ".missing", sig, 1000).has_value());
  }
  EXPECT_FALSE(verify_minisign(*pk, msg, other.sign(msg, "version:1.2.3")));
  EXPECT_FALSE(verify_minisign(*pk, msg, "garbage"));

  // Changing the trusted comment breaks the global signature.
  std::string sig_text;
  {
    std::string b64 = key.sign(msg, "version:1.2.3");
    std::string raw(b64.size(), '\0');
    std::size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), b64.data(),
                      b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    sig_text = raw.substr(0, len);
  }
  ASSERT_TRUE(verify_minisign(*pk, msg, sig_text).has_value());
  std::string forged = sig_text;
  forged.replace(forged.find("version:1.2.3"), 13, "version:9.9.9");
  EXPECT_FALSE(verify_minisign(*pk, msg, forged).has_value());
  EXPECT_EQ(signed_version("timestamp:1\tfile:x"), std::nullopt);
}

constexpr char kFeedPath[] = "/client-dist/updates/stable/latest.json";

// The update service on the fake relay: the feed and one package, which goes
// out in pieces of 1,000 bytes as a real download arrives.
struct FeedServer {
  qv::testing::FakeRelay relay;
  std::string package;
  qv::testing::Delivery delivery{.chunk = 1000};

  FeedServer() {
    auto st = relay.start();
    if (!st) ADD_FAILURE() << st.error().message();
  }
  std::string origin() const { return relay.origin(); }
  void set_feed(const std::string& text) { relay.serve(kFeedPath, text, "application/json"); }
  // Serves the package again, the next downloads delivered so.
  void deliver(qv::testing::Delivery d) {
    delivery = d;
    relay.serve("/pkg.tar.gz", package, "application/gzip", delivery);
  }

  void offer(const std::string& version, const std::string& pkg, const std::string& signature,
             std::optional<std::string> notes = "修复了一些问题") {
    package = pkg;
    deliver(delivery);
    nlohmann::json f = {
        {"version", version},
        {"pub_date", "2026-01-01T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", origin() + "/pkg.tar.gz"}, {"signature", signature}}}}}};
    f["notes"] = notes ? nlohmann::json(*notes) : nlohmann::json();
    set_feed(f.dump());
  }
};

// The running application as the commands see it: an install folder, an
// engine that must stay up unless the update succeeded, and the events.
struct Harness {
  SigningKey key;
  TempDir home;
  FeedServer server;
  UpdateControl control;
  UpdaterConfig config;
  std::atomic<bool> engine_stopped{false};
  std::string restarted;
  // Written by the download's thread while the test's own threads read.
  struct Events {
    std::mutex mu;
    std::vector<nlohmann::json> list;
  };
  std::shared_ptr<Events> log = std::make_shared<Events>();
  std::mutex& events_mu = log->mu;
  std::vector<nlohmann::json>& events = log->list;
  nlohmann::json state = nlohmann::json::object();

  Harness() {
    fs::create_directories(home.path / "app" / "bin");
    write_file(home.path / "app/bin/quorvantix", "#!/bin/sh\necho 1.0.0\n");
    write_file(home.path / "app/bin/quorvantix-engine", "#!/bin/sh\nexit 0\n");
    // The install folder is shared: another program lives beside ours.
    write_file(home.path / "app/bin/other-tool", "#!/bin/sh\necho other\n");
    config.origin = server.origin();
    config.current_version = "1.0.0";
    config.public_key = key.setting;
    config.install_dir = (home.path / "app/bin").string();
    config.check_limit = 2s;
    config.download_limit = 5s;
  }
  UpdateHost host() {
    return {[this] { return state; },
            [this] {
              EXPECT_TRUE(restarted.empty()) << "engine stopped after the restart";
              engine_stopped = true;
            },
            [this](const std::string& program) { restarted = program; },
            [log = log](const nlohmann::json& e) {
              std::lock_guard lock(log->mu);
              log->list.push_back(e);
            }};
  }
  std::expected<void, std::string> apply(const std::string& version, bool confirm = true) {
    return apply_app_update(control, config, host(), version, confirm);
  }
  // Offers a package signed for signed_for, by this test's key unless told.
  void offer(const std::string& version, std::vector<Entry> entries, std::string signed_for = "",
             SigningKey* by = nullptr) {
    std::string pkg = make_tar_gz(entries);
    if (signed_for.empty()) signed_for = version;
    server.offer(version, pkg, (by ? by : &key)->sign(pkg, "version:" + signed_for));
  }
  std::string installed_version() { return run((home.path / "app/bin/quorvantix").string()); }
  // The names in the install folder, sorted, and the foreign file's bytes.
  std::string listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home.path / "app/bin"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + " ";
    return out;
  }
  bool foreign_kept() {
    return read_file(home.path / "app/bin/other-tool") == "#!/bin/sh\necho other\n";
  }
};

TEST(ApplyUpdate, InstallsAVerifiedPackageThenStopsTheEngineAndRestarts) {
  Harness h;
  h.offer("1.1.0", install_folder("1.1.0"));
  auto checked = check_app_update(h.config);
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(checked->dump(), R"({"available":true,"notes":"修复了一些问题","version":"1.1.0"})");

  auto r = h.apply("1.1.0");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(h.engine_stopped);
  EXPECT_EQ(h.restarted, (h.home.path / "app/bin/quorvantix").string());
  EXPECT_EQ(h.installed_version(), "1.1.0\n");
  EXPECT_FALSE(h.control.busy);
  // The other program is still there, and nothing of the staging or the old
  // copy is left in or beside the folder.
  EXPECT_TRUE(h.foreign_kept());
  EXPECT_EQ(h.listing(), "other-tool quorvantix quorvantix-engine ");
  EXPECT_EQ(std::distance(fs::directory_iterator(h.home.path / "app"), fs::directory_iterator()),
            1);
  // Progress ran up to the package's length, which the server announced.
  ASSERT_FALSE(h.events.empty());
  EXPECT_EQ(h.events.back()["received"], h.events.back()["total"]);
}

TEST(ApplyUpdate, RefusesPackagesThatDoNotVerifyAndKeepsTheEngine) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> offer;
    std::string want;
  };
  std::vector<Case> cases = {
      {"wrong key",
       [](Harness& h) {
         SigningKey other;
         h.offer("1.1.0", install_folder("1.1.0"), "", &other);
       },
       kUpdateDownloadFailed},
      {"tampered bytes",
       [](Harness& h) {
         std::string pkg = make_tar_gz(install_folder("1.1.0"));
         std::string sig = h.key.sign(pkg, "version:1.1.0");
         pkg[pkg.size() / 2] ^= 1;
         h.server.offer("1.1.0", pkg, sig);
       },
       kUpdateDownloadFailed},
      {"signed for another version",
       [](Harness& h) { h.offer("1.1.0", install_folder("1.0.5"), "1.0.5"); },
       kUpdateDownloadFailed},
      {"signature without a version",
       [](Harness& h) {
         std::string pkg = make_tar_gz(install_folder("1.1.0"));
         h.server.offer("1.1.0", pkg, h.key.sign(pkg, "timestamp:1"));
       },
       kUpdateDownloadFailed},
      {"not newer", [](Harness& h) { h.offer("1.0.0", install_folder("1.0.0")); }, kUpdateNone},
      {"older", [](Harness& h) { h.offer("0.9.0", install_folder("0.9.0")); }, kUpdateNone},
      {"version moved on", [](Harness& h) { h.offer("1.2.0", install_folder("1.2.0")); },
       kUpdateVersionChanged},
      {"feed broken", [](Harness& h) { h.server.set_feed("{"); }, kUpdateApplyCheckFailed},
      {"feed not semver", [](Harness& h) { h.server.set_feed(R"({"version":"latest"})"); },
       kUpdateApplyCheckFailed},
      {"install fails: no engine in the package",
       [](Harness& h) {
         h.offer("1.1.0", {{"./quorvantix", AE_IFREG, "#!/bin/sh\necho 1.1.0\n"}});
       },
       kUpdateInstallFailed},
      {"install fails: unsafe entry",
       [](Harness& h) {
         auto entries = install_folder("1.1.0");
         entries.push_back({"../../evil", AE_IFREG, "x"});
         h.offer("1.1.0", entries);
       },
       kUpdateInstallFailed},
  };
  for (const auto& c : cases) {
    Harness h;
    c.offer(h);
    auto r = h.apply("1.1.0");
    EXPECT_EQ(err(r), c.want) << c.name;
    EXPECT_FALSE(h.engine_stopped) << c.name;
    EXPECT_TRUE(h.restarted.empty()) << c.name;
    EXPECT_EQ(h.installed_version(), "1.0.0\n") << c.name;
    EXPECT_TRUE(h.foreign_kept()) << c.name;
    EXPECT_EQ(h.listing(), "other-tool quorvantix quorvantix-engine ") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(h.home.path / "app"), fs::directory_iterator()),
              1)
        << c.name;
    EXPECT_FALSE(h.control.busy) << c.name;
  }
}

// A package merges into the install folder: its files replace ours, its
// folders merge with folders there, and a rename that fails part-way undoes
// every step before it.
TEST(ApplyUpdate, ReplacesOnlyWhatThePackageBringsAndUndoesAFailedMove) {
  auto release = [](const std::string& v) {
    auto entries = install_folder(v);
    entries.push_back({"./share/", AE_IFDIR});
    entries.push_back({"./share/notes.txt", AE_IFREG, "notes " + v});
    return entries;
  };
  {
    Harness h;
    fs::create_directory(h.home.path / "app/bin/share");
    write_file(h.home.path / "app/bin/share/mine.txt", "the user's");
    h.offer("1.1.0", release("1.1.0"));
    ASSERT_TRUE(h.apply("1.1.0").has_value());
    EXPECT_EQ(h.installed_version(), "1.1.0\n");
    EXPECT_EQ(read_file(h.home.path / "app/bin/share/notes.txt"), "notes 1.1.0");
    EXPECT_EQ(read_file(h.home.path / "app/bin/share/mine.txt"), "the user's");
    EXPECT_TRUE(h.foreign_kept());
    EXPECT_EQ(h.listing(), "other-tool quorvantix quorvantix-engine share ");
  }
  struct Case {
    std::string name;
    int fail_at;  // the move that fails, counting from 1; 0: none
    bool share_is_file;
  };
  for (const auto& c : std::vector<Case>{
           {"first move", 1, false},
           {"a later move", 4, false},
           {"the last move", 5, false},
           {"package folder where a file is", 0, true},
       }) {
    Harness h;
    if (c.share_is_file) write_file(h.home.path / "app/bin/share", "a file of the user's");
    int moves = 0;
    h.config.move_entry = [&](const std::string& from, const std::string& to) {
      return ++moves != c.fail_at && ::rename(from.c_str(), to.c_str()) == 0;
    };
    h.offer("1.1.0", release("1.1.0"));
    EXPECT_EQ(err(h.apply("1.1.0")), kUpdateInstallFailed) << c.name;
    EXPECT_FALSE(h.engine_stopped) << c.name;
    EXPECT_EQ(h.installed_version(), "1.0.0\n") << c.name;
    EXPECT_EQ(read_file(h.home.path / "app/bin/quorvantix-engine"), "#!/bin/sh\nexit 0\n")
        << c.name;
    EXPECT_TRUE(h.foreign_kept()) << c.name;
    EXPECT_EQ(h.listing(), c.share_is_file ? "other-tool quorvantix quorvantix-engine share "
                                           : "other-tool quorvantix quorvantix-engine ")
        << c.name;
    if (c.share_is_file) {
      EXPECT_EQ(read_file(h.home.path / "app/bin/share"), "a file of the user's");
    }
  }
}

TEST(ApplyUpdate, GuardsBeforeAnyNetworkWork) {
  Harness h;
  h.offer("1.1.0", install_folder("1.1.0"));
  EXPECT_EQ(err(h.apply("1.1.0", false)), kUpdateNotConfirmed);

  h.control.busy = true;  // another apply holds it
  EXPECT_EQ(err(h.apply("1.1.0")), kUpdateBusy);
  EXPECT_EQ(err(h.apply("1.1.0", false)), kUpdateNotConfirmed);
  EXPECT_TRUE(h.control.busy);  // still the other apply's
  h.control.busy = false;

  struct Case {
    nlohmann::json tasks;
    bool refused;
  };
  for (const auto& c : std::vector<Case>{
           {nlohmann::json::array({{{"agent", "claude"}, {"busy", true}}}), true},
           {nlohmann::json::array({{{"busy", false}}, {{"busy", true}}}), true},
           {nlohmann::json::array({{{"busy", "true"}}}), false},
           {nlohmann::json::object({{"busy", true}}), false},
           {nlohmann::json(), false},
       }) {
    h.state = nlohmann::json::object();
    if (!c.tasks.is_null()) h.state["installTasks"] = c.tasks;
    h.server.set_feed(R"({"version":"1.0.0"})");  // stop before downloading
    auto r = h.apply("1.1.0");
    EXPECT_EQ(err(r), c.refused ? kUpdateInstallRunning : kUpdateNone) << c.tasks.dump();
    EXPECT_FALSE(h.control.busy);
  }

  // A missing key means no updater at all, for both commands.
  h.config.public_key = "";
  EXPECT_EQ(err(check_app_update(h.config)), kUpdateBadConfig);
  EXPECT_EQ(err(h.apply("1.1.0")), kUpdateBadConfig);
  h.config.origin = "::";
  EXPECT_EQ(err(check_app_update(h.config)), kUpdateBadEndpoint);
  EXPECT_EQ(err(h.apply("1.1.0")), kUpdateBadEndpoint);
}

TEST(ApplyUpdate, TimeLimitsCancelAndUnknownLength) {
  // The check's overall limit, for both commands.
  {
    Harness h;
    h.offer("1.1.0", install_folder("1.1.0"));
    qv::testing::Script slow;
    slow.delay = 600ms;
    h.server.relay.script("GET", kFeedPath, slow);
    h.config.check_limit = 150ms;
    EXPECT_EQ(err(check_app_update(h.config)), kUpdateCheckTimeout);
    EXPECT_EQ(err(h.apply("1.1.0")), kUpdateApplyCheckTimeout);
  }
  // A download that outlasts its limit.
  {
    Harness h;
    h.offer("1.1.0", big_folder("1.1.0"));
    h.server.deliver({.chunk = 1000, .chunkDelay = 200ms});
    h.config.download_limit = 300ms;
    EXPECT_EQ(err(h.apply("1.1.0")), kUpdateDownloadTimeout);
    EXPECT_EQ(h.installed_version(), "1.0.0\n");
  }
  // A cancel during the download ends the apply long before the download
  // would: the package takes about ten seconds to arrive, the cancel ends
  // the apply within a poll (the bound leaves a loaded machine its time).
  {
    Harness h;
    h.offer("1.1.0", big_folder("1.1.0", 200000));
    h.server.deliver({.chunk = 1000, .chunkDelay = 50ms});
    std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
    std::thread canceller([&] {
      for (;;) {
        {
          std::lock_guard lock(h.events_mu);
          if (!h.events.empty()) break;
        }
        std::this_thread::sleep_for(5ms);
      }
      cancelled_at = std::chrono::steady_clock::now();
      cancel_app_update(h.control);
    });
    auto r = h.apply("1.1.0");
    auto ended = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_EQ(err(r), kUpdateCancelled);
    EXPECT_LT(ended - cancelled_at.load(), 3s);
    EXPECT_FALSE(h.engine_stopped);
    EXPECT_FALSE(h.control.busy);
    EXPECT_EQ(h.installed_version(), "1.0.0\n");

    // A cancel asked for while nothing ran is forgotten by the next apply,
    // which here also runs without Content-Length.
    h.server.deliver({.noLength = true, .chunk = 1000});
    h.events.clear();
    cancel_app_update(h.control);
    auto again = h.apply("1.1.0");
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(h.installed_version(), "1.1.0\n");
    ASSERT_FALSE(h.events.empty());
    std::uint64_t last = 0;
    for (const auto& e : h.events) {
      EXPECT_TRUE(e["total"].is_null());
      EXPECT_GT(e["received"].get<std::uint64_t>(), last);
      last = e["received"].get<std::uint64_t>();
    }
  }
}

TEST(CheckUpdate, ReportsNothingNewerAndMissingNotes) {
  Harness h;
  h.offer("1.0.0", install_folder("1.0.0"));
  EXPECT_EQ(check_app_update(h.config)->dump(), R"({"available":false})");
  std::string pkg = make_tar_gz(install_folder("2.0.0"));
  h.server.offer("2.0.0", pkg, h.key.sign(pkg, "version:2.0.0"), std::nullopt);
  EXPECT_EQ(check_app_update(h.config)->dump(),
            R"({"available":true,"notes":null,"version":"2.0.0"})");
  h.server.set_feed("<html>");
  EXPECT_EQ(err(check_app_update(h.config)), kUpdateCheckFailed);
}

}  // namespace
}  // namespace qv::desktop
