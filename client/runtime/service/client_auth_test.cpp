#include "runtime/service/client_auth.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "base/crypto.h"
#include "runtime/platform/mac_tools.h"
#include "runtime/platform/machine.h"
#include "testing/test_files.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;

using ::qv::testing::modeOf;
using ::qv::testing::readFile;

// A temporary HOME (and a RELAY_HOME elsewhere, which must not matter).
class ClientFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root + "/home");
    use([](Machine&) {});
  }
  // Makes the test's machine, changed by edit, the one the checks use.
  void use(const std::function<void(Machine&)>& edit) {
    Machine m;
    m.userHome = root + "/home";
    m.home = root + "/relay-home";
    m.tempFolder = root + "/tmp";
    edit(m);
    machine = std::move(m);
  }
  std::string dir() const { return root + "/home/.config/quorvantix-client"; }
  ::qv::testing::TempDir dir_{"qv-client"};
  std::string root = dir_.path();
  Machine machine;
};

TEST_F(ClientFolder, FollowsHomeOrTheConfigFolderNeverTheTemporaryFolder) {
  EXPECT_EQ(machine.clientConfigDir(), dir());
  use([&](Machine& m) { m.xdgConfigHome = root + "/xdg"; });
  EXPECT_EQ(machine.clientConfigDir(), root + "/xdg/quorvantix-client");
  use([](Machine& m) { m.xdgConfigHome = "relative/xdg"; });
  EXPECT_EQ(machine.clientConfigDir(), dir());

  use([](Machine& m) { m.userHome = ""; });
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(machine.clientConfigDir(), std::string(pw->pw_dir) + "/.config/quorvantix-client");
  EXPECT_EQ(machine.clientConfigDir().find(root), std::string::npos);
}

TEST_F(ClientFolder, CredentialPerOrigin) {
  const std::string origin = "https://relay.test";
  ASSERT_TRUE(writeClientAuth(machine, origin + "/", "  qvc_one \n"));
  std::string file = dir() + "/auth/" + sha256Hex(origin);
  EXPECT_EQ(clientAuthPath(machine, origin), file);
  EXPECT_EQ(clientAuthPath(machine, origin + "/"), file);
  EXPECT_NE(clientAuthPath(machine, origin + "//"), file);
  EXPECT_EQ(readFile(file), R"({"origin":"https://relay.test","auth":"qvc_one"})");
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(modeOf(dir() + "/auth"), 0700);
  EXPECT_EQ(loadClientAuth(machine, origin), "qvc_one");
  EXPECT_EQ(loadClientAuth(machine, origin + "/"), "qvc_one");
  EXPECT_EQ(loadClientAuth(machine, origin + "//"), "");
  EXPECT_EQ(loadClientAuth(machine, "https://other.test"), "");
  EXPECT_FALSE(fs::exists(root + "/relay-home"));

  // Blanks only store nothing; the old credential stays.
  ASSERT_TRUE(writeClientAuth(machine, origin, " \t "));
  EXPECT_EQ(loadClientAuth(machine, origin), "qvc_one");

  // A file that names another origin reads as none and is replaced by the
  // next save.
  std::ofstream(file, std::ios::trunc) << R"({"origin":"https://other.test","auth":"qvc_x"})";
  EXPECT_EQ(loadClientAuth(machine, origin), "");
  ASSERT_TRUE(writeClientAuth(machine, origin, "qvc_two"));
  EXPECT_EQ(loadClientAuth(machine, origin), "qvc_two");

  // Damaged files read as none.
  for (const char* damaged :
       {"", "{", R"({"origin":"https://relay.test","auth":""})", R"({"origin":1,"auth":"a"})"}) {
    std::ofstream(file, std::ios::trunc) << damaged;
    EXPECT_EQ(loadClientAuth(machine, origin), "") << damaged;
  }

  ASSERT_TRUE(removeClientAuth(machine, origin + "/"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(removeClientAuth(machine, origin));
}

TEST_F(ClientFolder, DeviceID) {
  std::string first = deviceID(machine);
  ASSERT_EQ(first.size(), 32u);
  EXPECT_TRUE(validDeviceID(first));
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readFile(dir() + "/device-id"), first);
  EXPECT_EQ(modeOf(dir() + "/device-id"), 0600);
  EXPECT_EQ(modeOf(dir()), 0700);
  EXPECT_EQ(deviceID(machine), first);

  const std::string allowed64(64, 'a');
  struct Case {
    std::string stored;
    std::string kept;  // empty: replaced by a new id
  } cases[] = {
      {"0123456789abcde", ""},                                // 15 characters
      {"0123456789.abcdefghi", ""},                           // a dot
      {allowed64, allowed64},                                 // 64 of the allowed set
      {allowed64 + "b", ""},                                  // 65
      {"\n  Device_ID-000000001 \n", "Device_ID-000000001"},  // surrounding blanks ignored
  };
  for (const auto& c : cases) {
    std::ofstream(dir() + "/device-id", std::ios::trunc) << c.stored;
    std::string id = deviceID(machine);
    if (!c.kept.empty()) {
      EXPECT_EQ(id, c.kept) << c.stored;
    } else {
      EXPECT_EQ(id.size(), 32u) << c.stored;
      EXPECT_EQ(readFile(dir() + "/device-id"), id);
    }
  }

  auto device = describeDevice(machine, *systemMacTools(), "linux");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->id, deviceID(machine));
  EXPECT_EQ(device->os, "linux");
  EXPECT_FALSE(device->name.empty());
}

class NamedMac : public MacTools {
 public:
  std::optional<std::string> name;
  int security(const std::vector<std::string>&) override { return -1; }
  Result<std::string> scutil(const std::vector<std::string>& args) override {
    if (args != std::vector<std::string>{"--get", "ComputerName"}) return fail("bad arguments");
    if (!name) return fail("no scutil");
    return *name;
  }
};

TEST(ComputerName, SystemNameThenHostName) {
  NamedMac tools;
  tools.name = "  Studio Mac \n";
  EXPECT_EQ(computerName(tools), "Studio Mac");
  tools.name = "\n";
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(computerName(tools), hostLabel(host));

  struct Case {
    const char* host;
    const char* label;
  } cases[] = {{"mbp.local", "mbp"},
               {"a.local.lan", "a.local.lan"},
               {"x.locals", "x.locals"},
               {" studio.local\n", "studio"},
               {"local", "local"}};
  for (const auto& c : cases) EXPECT_EQ(hostLabel(c.host), c.label) << c.host;
}

}  // namespace
}  // namespace qv::runtime
