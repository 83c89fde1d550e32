/*
 * Checks the joined error for no failures, labelled ones and unlabelled ones: the text follows the
 * order of the add calls, while kind and detail record come from the first failure.
 */
#include "installer/failure_list.h"

#include <gtest/gtest.h>

#include "installer/install_failure.h"
#include "installer/tool_download.h"

namespace qv::installer {
namespace {

TEST(InstallFailures, JoinedFailuresKeepTheirOrderAndTheFirstOnesRecord) {
  FailureList none;
  EXPECT_TRUE(none.joined(true));

  InstallFailure disk;
  disk.message = "磁盘空间不足";
  disk.nativeCode = "ENOSPC";
  FailureList both;
  both.add("CLI", installFailureError(disk, std::nullopt));
  both.add("桌面版", Error("签名不符"));
  Status joined = both.joined(true);
  ASSERT_FALSE(joined);
  EXPECT_EQ(
      joined.error().message(),
      "CLI、桌面版没有完成：" + installFailureError(disk, std::nullopt).message() + "\n签名不符");
  // The user is told of the first failure, classified as it was.
  EXPECT_EQ(installErrorMessage(joined.error()), "磁盘空间不足（ENOSPC）");

  FailureList lookups;
  // Only the first error is given this kind, so finding it on the joined error shows that the
  // first one's was kept and not the last one's.
  lookups.add("claude", Error("registry down", &errDownloadUnavailable));
  lookups.add("codex", Error("cask down"));
  Status texts = lookups.joined(false);
  ASSERT_FALSE(texts);
  EXPECT_EQ(texts.error().message(), "registry down\ncask down");
  EXPECT_TRUE(texts.error().is(errDownloadUnavailable));
}

}  // namespace
}  // namespace qv::installer
