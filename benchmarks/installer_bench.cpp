// Side-by-side figures for the installer's two heavy jobs, each against the
// reference tool on the same input in the same run:
//   - a 200 MiB file download from the loopback TLS fake through the CONNECT
//     proxy, against curl fetching the same URL through the same proxy;
//   - unpacking a Node.js-sized tar.gz (about 40 MiB, 5,000 entries), against
//     bsdtar -xf of the same file;
//   - a warm reinstall of a command-line tool by the tool manager (npm cache
//     filled, private runtime present), against this machine's own
//     `npm install --global --prefix` of the same package from the same fake
//     registry with the same cache.
// Every round alternates the two and the median of the rounds counts, so a
// burst of load from elsewhere on the machine hurts both alike.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/machine_env.h"
#include "base/process.h"
#include "base/strings.h"
#include "installer/platform.h"
#include "installer/tool_archive.h"
#include "installer/tool_download.h"
#include "installer/tool_manager.h"
#include "testing/archive_fixtures.h"
#include "testing/tls_fakes.h"

// Records are written with designated initializers that name only what is
// needed; the rest keeps its defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace qv;
using clock_type = std::chrono::steady_clock;

double seconds(clock_type::time_point since) {
  return std::chrono::duration<double>(clock_type::now() - since).count();
}

std::string payload(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// Runs argv, returning false unless it exits with 0.
bool run(const std::vector<std::string>& argv) {
  RunOptions options;
  options.spawn.argv = argv;
  options.spawn.searchPath = processMachineEnv().path;
  options.timeout = std::chrono::minutes(5);
  auto r = runProcess(options);
  if (!r || !r->success()) {
    std::fprintf(stderr, "%s failed\n", argv.front().c_str());
    return false;
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A reference started kDelay late (a shell that sleeps first) must measure
// about kDelay slower than the same reference, paired by round, or the
// figure beside it measures nothing.
constexpr double kDelay = 0.2;
bool delayCheck(const char* what, const std::vector<double>& late,
                const std::vector<double>& plain) {
  std::vector<double> diff;
  for (std::size_t i = 0; i < late.size() && i < plain.size(); ++i)
    diff.push_back(late[i] - plain[i]);
  const double d = median(diff);
  const bool ok = d >= 0.8 * kDelay && d <= 2.5 * kDelay;
  std::printf("self-check, %s started %.0f ms late measures %+.0f ms (must be %.0f-%.0f): %s\n",
              what, kDelay * 1e3, d * 1e3, 0.8 * kDelay * 1e3, 2.5 * kDelay * 1e3,
              ok ? "passed" : "FAILED");
  return ok;
}

std::string sleepThen() { return "sleep " + std::to_string(kDelay) + "; exec \"$0\" \"$@\""; }

// User and system time of the children waited for so far.
double childCpuSeconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The folder of this program, where the benchmark's helper programs are.
std::string ownFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// Both sides are whole processes (start, TLS through the proxy, the body to
// disk, exit): qv-download-run, the engine's downloader as a program, and
// curl. A third, curl held to half of curl's own speed, must measure about
// half, or the figure measures nothing.
int downloadBench(int rounds) {
  auto& fakes = qv::testing::downloadFakes();
  constexpr std::size_t kSize = 200u << 20;
  fakes.server->put("/big.bin", payload(kSize, 11), "\"big\"");
  const std::string url = "https://" + std::string(installer::downloadHosts()[1]) + "/big.bin";
  const std::string work = fakes.dir + "/download";
  const std::string program = ownFolder() + "/qv-download-run";
  const double mib = static_cast<double>(kSize) / 1048576.0;
  auto curl = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {
        "curl",     "-sS",          "-o", work + "/curl.bin", "--proxy", fakes.proxy->url(),
        "--cacert", fakes.ca.caFile};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return run(argv);
  };
  // Each run starts with the previous run's file gone and nothing of it left
  // to write back, so no run pays for the writeback of the one before.
  auto fresh = [&] {
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    ::sync();
  };
  // A first fetch fills the page cache with the payload's pages on both sides.
  fresh();
  const auto warmStart = clock_type::now();
  if (!curl({})) return 1;
  std::vector<double> ours, theirs, held, oursCpu, theirsCpu;
  // The curl held to half its speed is held to the warm-up's speed until
  // the first plain curl of the rounds has run.
  double limit = mib / seconds(warmStart) / 2;
  auto runOurs = [&] {
    fresh();
    RunOptions options;
    options.spawn.argv = {program, url, work, fakes.proxy->url()};
    options.timeout = std::chrono::minutes(5);
    double cpu = childCpuSeconds();
    auto start = clock_type::now();
    auto got = runProcess(options);
    ours.push_back(mib / seconds(start));
    oursCpu.push_back(childCpuSeconds() - cpu);
    if (!got) {
      std::fprintf(stderr, "download failed: %s did not start: %s\n", program.c_str(),
                   got.error().message().c_str());
      return false;
    }
    if (!got->success() || trimSpace(got->out) != std::to_string(kSize)) {
      // How it ended and what it said, so a run that cannot measure says why.
      const std::string how = got->timedOut     ? "timed out"
                              : got->signal != 0 ? "ended by signal " + std::to_string(got->signal)
                                                 : "exited with " + std::to_string(got->exitCode);
      const std::string_view printed = trimSpace(got->out), said = trimSpace(got->err);
      std::fprintf(stderr, "download failed: %s %s, printed \"%.*s\" (expected %zu), said \"%.*s\"\n",
                   program.c_str(), how.c_str(), static_cast<int>(printed.size()), printed.data(), kSize,
                   static_cast<int>(said.size()), said.data());
      return false;
    }
    return true;
  };
  auto runCurl = [&] {
    fresh();
    double cpu = childCpuSeconds();
    auto start = clock_type::now();
    if (!curl({})) return false;
    theirs.push_back(mib / seconds(start));
    theirsCpu.push_back(childCpuSeconds() - cpu);
    limit = median(theirs) / 2;
    return true;
  };
  auto runHeld = [&] {
    fresh();
    auto start = clock_type::now();
    if (!curl({"--limit-rate", std::to_string(static_cast<long>(limit * 1048576.0))})) return false;
    held.push_back(mib / seconds(start) / limit);
    return true;
  };
  // Every other round ours goes last instead of first, so neither side is
  // always the one that runs right after a write-out of the other's file.
  for (int i = 0; i < rounds; ++i) {
    const bool ok =
        i % 2 == 0 ? runOurs() && runCurl() && runHeld() : runCurl() && runHeld() && runOurs();
    if (!ok) return 1;
  }
  const double o = median(ours), c = median(theirs), h = median(held);
  // The figure is the median of the rounds' own ratios: a burst of load
  // from elsewhere slows both sides of one round, and drops out.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
    ratios.push_back(ours[i] / theirs[i]);
  std::printf(
      "download 200 MiB via proxy (%d interleaved rounds, medians, whole processes): ours %.0f "
      "MiB/s, curl %.0f MiB/s, ratio %.3f (median of the rounds' ratios, the medians' ratio is "
      "%.3f)\nfigure: download.ratio %.6g\n",
      rounds, o, c, median(ratios), o / c, median(ratios));
  std::printf(
      "  processor time of the process (user + system, medians): ours %.2f s, curl %.2f s\n",
      median(oursCpu), median(theirsCpu));
  std::printf("  round by round, ours / curl:");
  for (double r : ratios) std::printf(" %.2f", r);
  std::printf("\n");
  const bool ok = h >= 0.8 && h <= 1.05;
  std::printf(
      "self-check, curl held to half its speed measures %.2f of that limit (must be 0.80-1.05): "
      "%s\n",
      h, ok ? "passed" : "FAILED");
  std::filesystem::remove_all(work);
  return ok ? 0 : 1;
}

int extractBench(int rounds, const std::string& dir) {
  // About 5,000 entries in a Node.js-like tree: many small text files that
  // compress well and some larger ones that do not.
  std::vector<qv::testing::ArchiveItem> items;
  items.push_back({.path = "node-v0/", .type = AE_IFDIR, .perm = 0755});
  std::size_t raw = 0;
  for (int d = 0; d < 100; ++d) {
    std::string folder = "node-v0/lib/node_modules/pkg" + std::to_string(d) + "/";
    items.push_back({.path = folder, .type = AE_IFDIR, .perm = 0755});
    for (int f = 0; f < 49; ++f) {
      std::string data;
      if (f % 10 == 0) {
        data = payload(80000, static_cast<std::uint32_t>(d * 100 + f));
      } else {
        std::string line = "module.exports = function f" + std::to_string(f) + "() { return " +
                           std::to_string(d * f) + "; };\n";
        while (data.size() < 6000) data += line;
      }
      raw += data.size();
      items.push_back(
          {.path = folder + "file" + std::to_string(f) + ".js", .data = std::move(data)});
    }
  }
  const std::string archive = dir + "/node.tar.gz";
  {
    std::string bytes = qv::testing::buildArchive(ArchiveFormat::kTarGz, items);
    std::ofstream(archive, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<double> ours, ref, late;
  for (int i = 0; i < rounds; ++i) {
    const std::string a = dir + "/ours", b = dir + "/bsdtar";
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    auto start = clock_type::now();
    auto s = installer::extractToolArchive(archive, a, "tar.gz");
    double t = seconds(start);
    if (!s) {
      std::fprintf(stderr, "extract failed: %s\n", s.error().message().c_str());
      return 1;
    }
    ours.push_back(t);
    start = clock_type::now();
    if (!run({"bsdtar", "-xf", archive, "-C", b})) return 1;
    ref.push_back(seconds(start));
    std::filesystem::remove_all(b);
    std::filesystem::create_directories(b);
    start = clock_type::now();
    if (!run({"/bin/sh", "-c", sleepThen(), "bsdtar", "-xf", archive, "-C", b})) return 1;
    late.push_back(seconds(start));
  }
  const double o = median(ours), r = median(ref);
  std::printf(
      "extract tar.gz (%.1f MiB, %zu entries, %.1f MiB unpacked; %d rounds, medians): ours %.3f s, "
      "bsdtar %.3f s, ratio %.3f\nfigure: extract.ratio %.6g\n",
      static_cast<double>(std::filesystem::file_size(archive)) / 1048576.0, items.size(),
      static_cast<double>(raw) / 1048576.0, rounds, o, r, o / r, o / r);
  return delayCheck("bsdtar", late, ref) ? 0 : 1;
}

// The machine as the reinstall benchmark lays it out: a home of its own, a
// PATH with the system's programs only, and the proxy and CA of the fakes
// for every tool process, as a user's proxy would be given.
class BenchPlatform final : public installer::Platform {
 public:
  BenchPlatform(std::string home, std::vector<std::string> env)
      : home_(std::move(home)), env_(std::move(env)) {}
  std::string homeDir() const override { return home_; }
  std::string path() const override { return "/usr/bin:/bin"; }
  std::vector<std::string> cliDirs() const override { return {}; }
  std::vector<std::string> cmdEnv(const std::vector<std::string>& extra) const override {
    std::vector<std::string> env = env_;
    env.push_back("PATH=" + path());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  Status launch(core::Agent, const std::string&) const override { return ok(); }
  Status ensurePersistentToolPath() const override { return ok(); }
  Result<std::string> programFile() const override { return home_ + "/app/quorvantix-engine"; }
  // The benchmark hands its downloader the fakes' proxy itself.
  ProxyConfig proxy() const override { return {}; }
  std::string testCaFile() const override { return processMachineEnv().testCaFile; }

 private:
  std::string home_;
  std::vector<std::string> env_;
};

void writeText(const std::string& path, const std::string& text, unsigned mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

int reinstallBench(int rounds, const std::string& dir) {
  // The machine's own node and npm package folder, from their programs.
  auto located = [](const char* program) {
    RunOptions which;
    which.spawn.argv = {"/bin/sh", "-c",
                        std::string("readlink -f \"$(command -v ") + program + ")\""};
    auto found = runProcess(which);
    return found && found->success() ? std::string(trimSpace(found->out)) : std::string();
  };
  const std::string systemNode = located("node");
  const std::string npmCli = located("npm");
  if (systemNode.empty() || !npmCli.ends_with("/bin/npm-cli.js")) {
    std::fprintf(stderr, "reinstall: no node and npm on this machine\n");
    return 1;
  }
  const std::string npmPackage = npmCli.substr(0, npmCli.size() - 15);

  auto& fakes = qv::testing::downloadFakes();
  const std::string registry = "https://" + std::string(installer::downloadHosts()[0]);
  const std::string tarballUrl = registry + "/@openai/codex/-/codex-0.9.0.tgz";
  const std::string tarball = qv::testing::buildArchive(
      ArchiveFormat::kTarGz,
      {{.path = "package/package.json",
        .data = R"({"name":"@openai/codex","version":"0.9.0","bin":{"codex":"bin/codex.js"}})"},
       {.path = "package/bin/codex.js",
        .data = "#!/usr/bin/env node\nconsole.log('codex-cli 0.9.0');\n",
        .perm = 0755}});
  fakes.server->put("/@openai/codex/-/codex-0.9.0.tgz", tarball, "\"tgz\"");
  fakes.server->put(
      "/@openai/codex/latest",
      R"({"name":"@openai/codex","version":"0.9.0","dist":{"tarball":")" + tarballUrl + R"("}})",
      "");
  const std::string packument =
      R"({"name":"@openai/codex","dist-tags":{"latest":"0.9.0"},"versions":{"0.9.0":)"
      R"({"name":"@openai/codex","version":"0.9.0","bin":{"codex":"bin/codex.js"},)"
      R"("dist":{"tarball":")" +
      tarballUrl + R"("}}}})";
  for (const char* path : {"/@openai%2fcodex", "/@openai%2Fcodex", "/@openai/codex"})
    fakes.server->put(path, packument, "");

  // The private runtime: the machine's node behind a program that answers
  // for the v24 line, with the machine's npm beside it.
  const std::string home = dir + "/home";
  const std::string tools = installer::toolRoot(home);
  const std::string runtime = tools + "/node/v24.0.0";
  writeText(runtime + "/bin/node",
            "#!/bin/sh\n[ \"$1\" = --version ] && { echo v24.0.0; exit 0; }\nexec '" + systemNode +
                "' \"$@\"\n",
            0755);
  std::filesystem::create_directories(runtime + "/lib/node_modules");
  std::filesystem::create_directory_symlink(npmPackage, runtime + "/lib/node_modules/npm");
  writeText(tools + "/node/active.json", "{\"path\":\"" + runtime + "/bin/node\"}", 0600);

  auto platform = std::make_shared<BenchPlatform>(
      home, std::vector<std::string>{"HOME=" + home, "HTTPS_PROXY=" + fakes.proxy->url(),
                                     "NODE_EXTRA_CA_CERTS=" + fakes.ca.caFile});
  installer::ToolManagerOptions options;
  options.registry = registry;
  options.goos = "linux";
  options.arch = "amd64";
  options.download = std::make_shared<installer::ToolDownloader>(
      installer::newDownloadClientWithAllow(
          installer::allowedDownloadURL,
          {.proxy = ProxyConfig{.httpsProxy = fakes.proxy->url()}, .caFile = fakes.ca.caFile}),
      tools + "/cache", installer::allowedDownloadURL,
      std::make_shared<installer::DownloadShare>());
  installer::ToolManager manager(platform, options);
  auto install = [&] {
    // Missing again: the managed record and the launcher go, the npm cache
    // and the runtime stay.
    std::filesystem::remove(tools + "/codex/active.json");
    std::filesystem::remove(tools + "/bin/codex");
    return manager.installCLI({}, core::Agent::Codex, false, [](const std::string&) {});
  };
  if (auto first = install(); !first) {
    std::fprintf(stderr, "reinstall: first install failed: %s\n", first.error().message().c_str());
    return 1;
  }

  const std::vector<std::string> env = manager.npm().environment();
  std::vector<double> ours, ref, late, versionCheck;
  auto runOurs = [&] {
    auto start = clock_type::now();
    auto done = install();
    double t = seconds(start);
    if (!done) {
      std::fprintf(stderr, "reinstall failed: %s\n", done.error().message().c_str());
      return false;
    }
    ours.push_back(t);
    // What the check that proves the install costs: the installed tool's
    // --version, run again the same way.
    RunOptions check;
    check.spawn.argv = {tools + "/bin/codex", "--version"};
    check.spawn.env = manager.npm().environment();
    start = clock_type::now();
    if (auto c = runProcess(check); !c || !c->success()) {
      std::fprintf(stderr, "reinstall: the installed tool does not answer\n");
      return false;
    }
    versionCheck.push_back(seconds(start));
    return true;
  };
  const std::string prefix = dir + "/npm-prefix";
  auto runNpm = [&](bool delayed, std::vector<double>& into) {
    std::filesystem::remove_all(prefix);
    RunOptions npm;
    npm.spawn.argv = {"npm",        "install", "--global",   "--prefix",  prefix,
                      "--registry", registry,  "--no-audit", "--no-fund", "@openai/codex@0.9.0"};
    if (delayed) npm.spawn.argv.insert(npm.spawn.argv.begin(), {"/bin/sh", "-c", sleepThen()});
    npm.spawn.env = env;
    npm.timeout = std::chrono::minutes(5);
    auto start = clock_type::now();
    auto r = runProcess(npm);
    double u = seconds(start);
    if (!r || !r->success() ||
        !std::filesystem::exists(prefix + "/lib/node_modules/@openai/codex/bin/codex.js")) {
      std::fprintf(stderr, "npm install failed: %s\n", r ? (r->out + r->err).c_str() : "");
      return false;
    }
    into.push_back(u);
    return true;
  };
  // Each round in a turned order, so no side always runs first or right
  // after the same other one.
  for (int i = 0; i < rounds; ++i) {
    std::vector<std::function<bool()>> turn = {runOurs, [&] { return runNpm(false, ref); },
                                               [&] { return runNpm(true, late); }};
    std::rotate(turn.begin(), turn.begin() + i % 3, turn.end());
    for (auto& side : turn)
      if (!side()) return 1;
  }
  const double o = median(ours), r = median(ref);
  std::printf(
      "warm reinstall of a command-line tool (%d rounds, medians): ours %.3f s, npm install "
      "--global %.3f s, ratio %.3f\nfigure: reinstall.ratio %.6g\n",
      rounds, o, r, o / r, o / r);
  std::printf("  of ours, the installed tool's --version check alone takes %.3f s (median)\n",
              median(versionCheck));
  return delayCheck("npm", late, ref) ? 0 : 1;
}

}  // namespace

// installer_bench [rounds [download|extract|reinstall]]: every figure, or
// only the one named.
int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (rounds < 1) rounds = 1;
  const std::string only = argc > 2 ? argv[2] : "";
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  auto& fakes = qv::testing::downloadFakes();
  int rc = 0;
  if (wanted("download")) rc |= downloadBench(rounds);
  if (wanted("extract")) {
    std::string dir = fakes.dir + "/extract";
    std::filesystem::create_directories(dir);
    rc |= extractBench(rounds, dir);
    std::filesystem::remove_all(dir);
  }
  if (wanted("reinstall")) {
    std::string dir = fakes.dir + "/reinstall";
    std::filesystem::create_directories(dir);
    rc |= reinstallBench(rounds, dir);
    std::filesystem::remove_all(dir);
  }
  return rc;
}
