/*
 * Drives the log through real files in a temporary folder: one redacted line and its file mode,
 * the rotation limit from both sides, and the reports of a short and a long log. All steps share
 * one log path, so each later one first removes or overwrites what the step before left there.
 */
#include "installer/diagnostics_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "installer/redaction.h"
#include "testing/engine_harness.h"
#include "testing/test_files.h"

namespace qv::installer {
namespace {

TEST(InstallFailures, DiagnosticsLogRotationAndReport) {
  qv::testing::TempDir dir;
  Redactor redactor;
  redactor.setFolders({dir.path()});
  DiagnosticsLog diagnostics(dir.path(), redactor);
  const std::string log = dir.path() + "/diagnostics/claude.jsonl";
  Error e("npm failed at " + dir.path() + "/x");
  diagnostics.append(core::Agent::Claude, Component::Cli, "npm", "npmmirror", "out", &e);
  // The whole file parses as one document because it holds a single line so far.
  auto first = parseJson(qv::testing::readFile(log));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["result"], "npm failed at <USER>/x");
  EXPECT_EQ((*first)["output"], "out");
  EXPECT_EQ(qv::testing::modeOf(log) & 0777, 0600u);

  // Exactly 1 MiB stays; one byte more is rotated before the next line.
  for (std::uint64_t size : {1048576ull, 1048577ull}) {
    // An older ".1" from the previous pass would hide whether this append rotated.
    std::filesystem::remove(log + ".1");
    qv::testing::writeFile(log, std::string(size - 1, 'a') + "\n");
    diagnostics.append(core::Agent::Claude, Component::Cli, "probe", "local", "12ms", nullptr);
    bool rotated = size > 1048576;
    EXPECT_EQ(std::filesystem::exists(log + ".1"), rotated) << size;
    // After a rotation the log holds just the new short line; otherwise the old mebibyte is still
    // in front of it.
    EXPECT_EQ(std::filesystem::file_size(log) < 1000, rotated) << size;
  }

  // A short log gives a whole report with its keys in order.
  std::filesystem::remove(log);
  diagnostics.append(core::Agent::Claude, Component::Gui, "download", "override-mirror", "",
                     nullptr);
  ToolStatus row;
  row.agent = "claude";
  auto report = diagnostics.report(core::Agent::Claude, "darwin", "amd64", {row});
  auto parsed = parseJson(report);
  ASSERT_TRUE(parsed) << report;
  EXPECT_TRUE(report.starts_with("{\n  \"agent\": \"claude\",\n  \"arch\": \"amd64\""));
  EXPECT_NE((*parsed)["log"].get<std::string>().find("override-mirror"), std::string::npos);

  // A long log: the tail starts at a whole line and the report is cut at
  // its front, its first keys gone.
  std::string many;
  // Each padding character takes three bytes in UTF-8, so a line has about 50 bytes and 400 lines
  // pass 20,000, more than the tail reads.
  for (int i = 0; i < 400; ++i)
    many += "{\"line\":" + std::to_string(i) + ",\"pad\":\"中中中中中中中中中中\"}\n";
  qv::testing::writeFile(log, many);
  int fd = ::open(log.c_str(), O_RDONLY);
  auto tail = readDiagnosticTail(fd, many.size());
  ::close(fd);
  EXPECT_LE(tail.size(), 16000u);
  EXPECT_TRUE(tail.starts_with("{\"line\":"));
  EXPECT_TRUE(tail.ends_with("}\n"));
  auto big = diagnostics.report(core::Agent::Claude, "darwin", "amd64", {row});
  EXPECT_LE(big.size(), 12000u);
  EXPECT_EQ(big.find("\"arch\""), std::string::npos);
  // The cut at the front must not split one of the three-byte characters.
  EXPECT_TRUE(validUTF8(big));
}

}  // namespace
}  // namespace qv::installer
