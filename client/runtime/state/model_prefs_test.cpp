/*
 * Checks how a stored model choice is written, read back and matched against a catalog. The
 * selection, lookup and text tests run on values built in memory, most of them from one sample
 * Claude line that single cases copy and bend. The tests that touch files use a fixture with its
 * own temporary home, so the preference file and the Codex config never come from the real user's
 * folder. Table cases carry a name or their input text into the failure message.
 */
#include "runtime/state/model_prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/test_files.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;

// Sets only the id and the alternative mark, the two model fields that the selection reads.
DesktopCatalogModel model(std::string id, bool cnAlt = false) {
  DesktopCatalogModel m;
  m.id = std::move(id);
  m.isCnAlternative = cnAlt;
  return m;
}

// A Claude line with native slots and one domestic alternative.
DesktopCatalogPayload claudeLine() {
  DesktopCatalogPayload c;
  c.enabled = true;
  c.agent = "claude";
  c.defaultModel = "claude-main";
  // The slots stand in the order primary, sonnet, opus, haiku. Opus is left empty so that the
  // cases show it being filled from the main model.
  c.claudeSlots = ClaudeSlots{"claude-primary", "claude-s", "", "claude-h"};
  // kimi-k2 is listed as an alternative but not marked in models, while glm-5 is marked but not
  // listed. Each of the two ways to count as domestic is thus tested by itself.
  c.cnAlternatives = {model("kimi-k2")};
  c.models = {model("claude-main"), model("claude-s"),    model("claude-h"),
              model("kimi-k2"),     model("glm-5", true), model("Claude-Upper")};
  return c;
}

// Each test gets a fresh fixture object, so files written by one test are not seen by the next.
class TempHome : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(home_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string read(const std::string& rel) {
    std::ifstream in(fs::path(home_) / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  ::qv::testing::TempDir dir_{"qv-prefs"};
  // Must stay declared after dir_: members are initialised in declaration order, and this one
  // reads dir_'s path.
  std::string home_ = dir_.path();
};

TEST(ClaudeSelection, Table) {
  const DesktopCatalogPayload line = claudeLine();

  DesktopCatalogPayload cnDefault = line;  // a line whose default is not a Claude model
  cnDefault.defaultModel = "kimi-k2";
  cnDefault.claudeSlots.reset();

  // kimi-k2 stays in models here; only the list that cn mode picks from is emptied.
  DesktopCatalogPayload noAlternatives = line;
  noAlternatives.cnAlternatives.clear();

  DesktopCatalogPayload defaultMissing = line;  // default not offered: primary slot, then first
  defaultMissing.defaultModel = "gone";
  // With no slots and an unknown default, only the first model is left to choose. The spaces in
  // its id show that the result is trimmed.
  DesktopCatalogPayload bare;
  bare.models = {model(" first ")};
  bare.defaultModel = "gone";

  struct Case {
    std::string name;
    const DesktopCatalogPayload* catalog;
    std::string mode, model;
    ClaudeSelection want;
  };
  // The wanted values run mode, main, sonnet, opus, haiku, fallback, requested. In the first row
  // main is the default "claude-main", sonnet and haiku come from their slots, and the empty opus
  // slot takes "claude-main" too.
  const Case cases[] = {
      {"no prefs, claude default",
       &line,
       "",
       "",
       {"native", "claude-main", "claude-s", "claude-main", "claude-h", false, ""}},
      {"no prefs, domestic default",
       &cnDefault,
       "",
       "",
       {"cn", "kimi-k2", "kimi-k2", "kimi-k2", "kimi-k2", false, ""}},
      {"cn without model takes first alternative",
       &line,
       "cn",
       "",
       {"cn", "kimi-k2", "kimi-k2", "kimi-k2", "kimi-k2", false, ""}},
      {"cn without any alternative falls back",
       &noAlternatives,
       "cn",
       "",
       {"native", "claude-main", "claude-s", "claude-main", "claude-h", true, "国产平替"}},
      {"CN in capitals is not cn",
       &noAlternatives,
       "CN",
       "",
       {"native", "claude-main", "claude-s", "claude-main", "claude-h", false, ""}},
      {"stored claude model present keeps line slots",
       &line,
       "native",
       " Claude-Upper ",
       {"native", "Claude-Upper", "claude-s", "claude-main", "claude-h", false, ""}},
      {"stored model missing falls back",
       &line,
       "native",
       "claude-old",
       {"native", "claude-main", "claude-s", "claude-main", "claude-h", true, "claude-old"}},
      {"missing model with domestic line",
       &cnDefault,
       "",
       "claude-old",
       {"cn", "kimi-k2", "kimi-k2", "kimi-k2", "kimi-k2", true, "claude-old"}},
      {"marked alternative is domestic",
       &line,
       "native",
       "glm-5",
       {"cn", "glm-5", "glm-5", "glm-5", "glm-5", false, ""}},
      {"listed alternative is domestic",
       &line,
       "",
       "kimi-k2",
       {"cn", "kimi-k2", "kimi-k2", "kimi-k2", "kimi-k2", false, ""}},
      {"claude model in cn mode is domestic",
       &line,
       "cn",
       "claude-s",
       {"cn", "claude-s", "claude-s", "claude-s", "claude-s", false, ""}},
      {"default missing: primary slot",
       &defaultMissing,
       "",
       "",
       {"native", "claude-primary", "claude-s", "claude-primary", "claude-h", false, ""}},
      {"default missing, no slots: first model trimmed",
       &bare,
       "",
       "",
       {"cn", "first", "first", "first", "first", false, ""}},
      {"no catalog, no model", nullptr, "", "", {"native", "", "", "", "", false, ""}},
      {"no catalog, a model",
       nullptr,
       "",
       "claude-x",
       {"native", "", "", "", "", true, "claude-x"}},
  };
  for (const auto& c : cases) {
    // Adds the case name to each failure below, since the expectations alone would not tell which
    // row broke.
    SCOPED_TRACE(c.name);
    ClaudeSelection got = resolveClaudeSelection(c.catalog, c.mode, c.model);
    EXPECT_EQ(got.mode, c.want.mode);
    EXPECT_EQ(got.main, c.want.main);
    EXPECT_EQ(got.sonnet, c.want.sonnet);
    EXPECT_EQ(got.opus, c.want.opus);
    EXPECT_EQ(got.haiku, c.want.haiku);
    EXPECT_EQ(got.fallback, c.want.fallback);
    EXPECT_EQ(got.requested, c.want.requested);
  }
}

TEST(CatalogContainsModel, ExactIds) {
  const DesktopCatalogPayload line = claudeLine();
  EXPECT_TRUE(catalogContainsModel(&line, "kimi-k2"));
  EXPECT_FALSE(catalogContainsModel(&line, " kimi-k2"));  // untrimmed text is compared
  EXPECT_FALSE(catalogContainsModel(&line, "KIMI-K2"));
  EXPECT_FALSE(catalogContainsModel(&line, "  "));
  EXPECT_FALSE(catalogContainsModel(nullptr, "kimi-k2"));
}

TEST(ModelPrefsText, EncodeAndDecode) {
  EXPECT_EQ(encodeModelPrefs({}), "{}\n");
  // The empty middle field is the Claude model; its key must be missing from the text, not written
  // as an empty string.
  EXPECT_EQ(encodeModelPrefs({"native", "", "gpt-x"}),
            "{\n  \"claude_mode\": \"native\",\n  \"codex_model\": \"gpt-x\"\n}\n");
  // A null value counts as a missing key and leaves the other fields intact, whereas the number 7
  // discards the whole choice, "cn" included.
  const std::pair<std::string, ModelPrefs> cases[] = {
      {"", {}},
      {"not json", {}},
      {"[1]", {}},
      {"null", {}},
      {R"({"claude_mode":"cn","claude_model":"kimi","codex_model":"gpt","extra":1})",
       {"cn", "kimi", "gpt"}},
      {R"({"codex_model":null,"claude_mode":"native"})", {"native", "", ""}},
      {R"({"claude_mode":"cn","codex_model":7})", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(decodeModelPrefs(text), want) << text;
}

TEST_F(TempHome, PrefsFileRoundTripAndModes) {
  // Runs before anything is saved, so it covers the missing file.
  EXPECT_EQ(loadModelPrefs(home_), ModelPrefs{});
  ModelPrefs p{"cn", "kimi-k2", "gpt-5"};
  ASSERT_TRUE(saveModelPrefs(home_, p));
  EXPECT_EQ(loadModelPrefs(home_), p);
  struct stat st {};
  ASSERT_EQ(stat(modelPrefsPath(home_).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home_ + "/.quorvantix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  clearModelPrefs(home_);
  EXPECT_FALSE(fs::exists(modelPrefsPath(home_)));
  clearModelPrefs(home_);  // a second clear is harmless
}

TEST_F(TempHome, ConfiguredCodexModel) {
  // The first matching line wins, whatever table it stands in, so "in-table" is found under
  // [profiles.a]. An empty value does not match and the search goes on to "second"; a commented
  // line and single quotes do not match either.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"model_provider = \"quorvantix\"\nmodel = \"gpt-5\" # quorvantix-model\n", "gpt-5"},
      {"  model=\" spaced \"\n", "spaced"},
      {"model = \"\"\nmodel = \"second\"\n", "second"},
      {"# model = \"commented\"\n", ""},
      {"[profiles.a]\nmodel = \"in-table\"\n", "in-table"},
      {"model = 'single'\n", ""},
  };
  for (const auto& [text, want] : cases) {
    write(".codex/config.toml", text);
    EXPECT_EQ(configuredCodexModel(core::Paths{home_}), want) << text;
  }
  // Unlike the empty text in the first case, this removes the file itself; both must give an empty
  // model.
  fs::remove(home_ + "/.codex/config.toml");
  EXPECT_EQ(configuredCodexModel(core::Paths{home_}), "");
}

TEST_F(TempHome, DecorateWithPrefs) {
  DesktopCatalogPayload codex;
  codex.enabled = true;
  codex.defaultModel = "gpt-main";
  codex.models = {model("gpt-main"), model("gpt-mini"), model("gpt-user")};

  struct Case {
    std::string name;
    std::string config;  // config.toml text, empty: none
    std::string stored;
    std::string want;
  };
  // The order of preference is the stored choice, then the user's config line, then the catalog's
  // default. The first row offers both gpt-mini and gpt-user, and the stored gpt-mini wins.
  const Case cases[] = {
      {"stored choice", "model = \"gpt-user\"\n", "gpt-mini", "gpt-mini"},
      {"stored choice missing, user's line", "model = \"gpt-user\"\n", "gone", "gpt-user"},
      {"user's line not in catalog", "model = \"other\"\n", "", "gpt-main"},
      {"nothing", "", "", "gpt-main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the config of the row before, so that the last row really runs without a file.
    // Removing a file that is not there is no error.
    fs::remove(home_ + "/.codex/config.toml");
    if (!c.config.empty()) write(".codex/config.toml", c.config);
    // Decoration changes the catalog in place, so each row works on its own copy.
    DesktopCatalogPayload cat = codex;
    decorateCatalogWithPrefs(core::Paths{home_}, core::Agent::Codex, cat, {"", "", c.stored});
    EXPECT_EQ(cat.activeModel, c.want);
    // The Codex branch must leave the Claude mode untouched.
    EXPECT_TRUE(cat.claudeMode.empty());
  }

  DesktopCatalogPayload claude = claudeLine();
  // cn without a model takes the line's first alternative, so kimi-k2 replaces the default
  // claude-main as the active model.
  decorateCatalogWithPrefs(core::Paths{home_}, core::Agent::Claude, claude, {"cn", "", ""});
  EXPECT_EQ(claude.claudeMode, "cn");
  EXPECT_EQ(claude.activeModel, "kimi-k2");
  EXPECT_FALSE(fs::exists(modelPrefsPath(home_)));  // decoration never saves
}

}  // namespace
}  // namespace qv::runtime
