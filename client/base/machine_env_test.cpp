#include "base/machine_env.h"

#include <gtest/gtest.h>

#include "testing/test_files.h"

namespace qv {
namespace {

TEST(TempDirTest, FollowsTmpdirAndFallsBackToTmp) {
  ::qv::testing::ScopedEnv env;
  struct Case {
    const char* tmpdir;  // nullptr: unset
    const char* want;
  };
  for (const Case& c :
       {Case{nullptr, "/tmp"}, Case{"", "/tmp"}, Case{"/var/tmp//", "/var/tmp"}, Case{"/", "/"}}) {
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(processMachineEnv().tempDir, c.want) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

}  // namespace
}  // namespace qv
