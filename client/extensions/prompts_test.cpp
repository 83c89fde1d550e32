#include "extensions/prompts.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "testing/engine_harness.h"
#include "testing/test_files.h"

namespace qv::extensions {
namespace {

using core::Agent;

namespace fs = std::filesystem;
using qv::testing::modeOf;
using qv::testing::readFile;
using qv::testing::writeFile;

class Prompts : public ::testing::Test {
 protected:
  std::string home() const { return dir_.path(); }
  std::string live() const { return home() + "/.claude/CLAUDE.md"; }
  PromptList ok(Result<PromptList> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : PromptList{};
  }
  std::string add(const std::string& name, const std::string& content) {
    return ok(prompts_.SavePrompt(Agent::Claude, "", name, content)).back().id;
  }
  qv::testing::TempDir dir_;
  int tick_ = 0;
  PromptLibrary prompts_{core::Paths{dir_.path()},
                         [this] { return "2025-01-31T08:00:0" + std::to_string(tick_++) + "Z"; }};
};

TEST_F(Prompts, EnablingTakesInHandWrittenTextOnlyWhenItIsNew) {
  struct Case {
    const char* what;
    std::optional<std::string> liveText;
    bool takenIn;
  } cases[] = {
      {"hand-written text", "# my rules\n", true},
      {"equal to a prompt but for white space", "  stored text \n\n", false},
      {"white space only", " \n\t\n", false},
      {"no live file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(home() + "/.claude");
    fs::remove_all(home() + "/.quorvantix");
    add("stored", "stored text");
    const std::string chosen = add("chosen", "use this");
    if (c.liveText) writeFile(live(), *c.liveText);
    const PromptList list = ok(prompts_.EnablePrompt(Agent::Claude, chosen));
    ASSERT_EQ(list.size(), c.takenIn ? 3u : 2u) << c.what;
    EXPECT_TRUE(list[1].enabled) << c.what;
    EXPECT_EQ(readFile(live()), "use this") << c.what;
    if (c.takenIn) {
      EXPECT_EQ(list[2].name, "原有设置（自动备份）");
      EXPECT_EQ(list[2].content, *c.liveText);
      EXPECT_FALSE(list[2].enabled);
      EXPECT_TRUE(RE2::FullMatch(list[2].id, "backup-[0-9a-f]{12}")) << list[2].id;
    }
  }
  // The folder and the file are made for the user when missing.
  EXPECT_EQ(modeOf(home() + "/.claude"), 0755u);
  EXPECT_EQ(modeOf(live()), 0644u);
}

TEST_F(Prompts, HandEditsOfTheLiveFileReachThePromptInUse) {
  const std::string id = add("rules", "v1");
  ok(prompts_.EnablePrompt(Agent::Claude, id));
  writeFile(live(), "v1 edited by hand");
  const PromptList again = ok(prompts_.EnablePrompt(Agent::Claude, id));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].content, "v1 edited by hand");
  EXPECT_NE(again[0].updatedAt, "2025-01-31T08:00:00Z");
  EXPECT_EQ(readFile(live()), "v1 edited by hand");

  // Saving the prompt in use keeps what was written by hand since, as a
  // backup, instead of overwriting it.
  writeFile(live(), "more hand edits");
  const PromptList saved = ok(prompts_.SavePrompt(Agent::Claude, id, "rules", "v2"));
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].content, "v2");
  EXPECT_EQ(saved[1].content, "more hand edits");
  EXPECT_EQ(readFile(live()), "v2");
  // Without hand edits nothing is added.
  EXPECT_EQ(ok(prompts_.SavePrompt(Agent::Claude, id, "rules", "v3")).size(), 2u);
}

TEST_F(Prompts, DisablingEmptiesTheLiveFileButNeverCreatesIt) {
  add("a", "text");
  EXPECT_EQ(ok(prompts_.EnablePrompt(Agent::Claude, "")).size(), 1u);
  EXPECT_FALSE(fs::exists(live()));

  writeFile(live(), "hand text");
  const PromptList list = ok(prompts_.EnablePrompt(Agent::Claude, ""));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].content, "hand text");
  EXPECT_TRUE(fs::exists(live()));
  EXPECT_EQ(readFile(live()), "");
}

// A new prompt is added to the library read afresh and written back: two
// saves that ran at once outside the library's lock would each write back a
// list without the other's prompt.
TEST_F(Prompts, ConcurrentSavesOnOneLibraryLoseNoPrompt) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  qv::testing::onThreads(kThreads, kEach, [this](int n) {
    auto saved = prompts_.SavePrompt(Agent::Codex, "", "p" + std::to_string(n), "text");
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message());
  });
  const PromptList list = ok(prompts_.ListPrompts(Agent::Codex));
  std::set<std::string> names;
  for (const auto& prompt : list) names.insert(prompt.name);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(Prompts, ThePromptInUseCannotBeDeleted) {
  const std::string id = add("a", "text");
  ok(prompts_.EnablePrompt(Agent::Claude, id));
  EXPECT_EQ(prompts_.DeletePrompt(Agent::Claude, id).error().message(),
            "正在使用的提示词不能删除，请先停用");
  ok(prompts_.EnablePrompt(Agent::Claude, ""));
  EXPECT_TRUE(ok(prompts_.DeletePrompt(Agent::Claude, id)).empty());
  EXPECT_EQ(prompts_.DeletePrompt(Agent::Claude, id).error().message(), "没有找到这条提示词");
  EXPECT_EQ(readFile(home() + "/.quorvantix/prompts/claude.json"), "[]");
}

TEST_F(Prompts, NamesAndContentAtTheirLimits) {
  const std::string name = "名称不能为空，且不超过 80 个字";
  std::string cjk80;
  for (int i = 0; i < 80; ++i) cjk80 += "字";
  struct Case {
    std::string name, content, error;
  } cases[] = {
      {cjk80, "", ""},
      {cjk80 + "字", "", name},
      {"  spaced", std::string(32768, 'c'), ""},
      {" \u3000", "", name},
      {"big", std::string(32769, 'c'), "内容过长，请控制在 32 KB 以内"},
  };
  for (const auto& c : cases) {
    auto r = prompts_.SavePrompt(Agent::Codex, "", c.name, c.content);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.name;
    if (r) {
      EXPECT_EQ(r->back().name, c.name);
    }
  }
  EXPECT_EQ(prompts_.SavePrompt(Agent::Codex, "p-000000000000", "n", "").error().message(),
            "没有找到这条提示词");
}

TEST_F(Prompts, ALibraryTooLongForTheStateObjectIsRefusedAndNothingLost) {
  for (int i = 0; i < 3; ++i) add("p" + std::to_string(i), std::string(32768, 'x'));
  const std::string store = home() + "/.quorvantix/prompts/claude.json";
  const std::string before = readFile(store);
  const std::string tooMuch = "提示词的总内容太多，界面显示不下，请先删掉一些不用的提示词再试";
  EXPECT_EQ(prompts_.SavePrompt(Agent::Claude, "", "p3", std::string(32768, 'y')).error().message(),
            tooMuch);
  // A long hand-written live file is not taken in either, and stays.
  writeFile(live(), std::string(40000, 'h'));
  EXPECT_EQ(prompts_.EnablePrompt(Agent::Claude, "").error().message(), tooMuch);
  EXPECT_EQ(readFile(store), before);
  EXPECT_EQ(readFile(live()).size(), 40000u);
}

TEST_F(Prompts, DamagedStoreIsReportedAndNeverTouched) {
  const std::string store = home() + "/.quorvantix/prompts/codex.json";
  for (const char* text : {"{}", "[{\"enabled\":\"yes\"}]", "[", "[3]"}) {
    writeFile(store, text);
    EXPECT_EQ(prompts_.ListPrompts(Agent::Codex).error().message(),
              "提示词记录已损坏，原文件未改动")
        << text;
    EXPECT_FALSE(prompts_.SavePrompt(Agent::Codex, "", "n", "c"));
    EXPECT_EQ(readFile(store), text);
  }
}

}  // namespace
}  // namespace qv::extensions
