#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/backup.h"
#include "core/core.h"
#include "core/core_test_util.h"
#include "core/writers.h"

namespace qv::core {
namespace {

const std::string kBase = "https://relay.example/v1";
const std::string kKey = "sk-relay";
const std::string kBlock =
    "# quorvantix-provider-start\n"
    "[model_providers.quorvantix]\n"
    "name = \"Quorvantix\"\n"
    "base_url = \"https://relay.example/v1\"\n"
    "experimental_bearer_token = \"sk-relay\"\n"
    "wire_api = \"responses\"\n"
    "# quorvantix-provider-end\n";
const std::string kUserConfig =
    "model = \"o3\"\n"
    "approval_policy = \"never\"\n"
    "\n"
    "[profiles.fast]\n"
    "model = \"o4-mini\"\n";

// Every config.toml the writer produces must be valid TOML with our provider
// selected and its table complete.
void expectValidConfig(const std::string& text, const std::string& name) {
  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << name << ": not TOML: " << e.description() << "\n" << text;
    return;
  }
  EXPECT_EQ(t["model_provider"].value_or(std::string()), "quorvantix") << name;
  auto prov = t["model_providers"]["quorvantix"];
  EXPECT_EQ(prov["name"].value_or(std::string()), "Quorvantix") << name;
  EXPECT_EQ(prov["base_url"].value_or(std::string()), kBase) << name;
  EXPECT_EQ(prov["experimental_bearer_token"].value_or(std::string()), kKey) << name;
  // Codex reads a named key variable before the token and fails without it.
  EXPECT_FALSE(prov.as_table()->contains("env_key")) << name;
  EXPECT_EQ(prov["wire_api"].value_or(std::string()), "responses") << name;
}

TEST(RenderCodexConfig, Table) {
  const struct {
    const char* name;
    std::string before;
    std::string model;
    std::string catalog;
    bool remove;
    std::string want;  // without the trailing empty line and provider block
  } cases[] = {
      {"no file", "", "", "", false,
       "model_provider = \"quorvantix\"\nmodel = \"gpt-5.6-sol\" # quorvantix-model\n"},
      {"user file, no model: own model stays unmarked", kUserConfig, "", "", false,
       "model_provider = \"quorvantix\"\n" + kUserConfig},
      {"user file, explicit model and catalog", kUserConfig, "gpt-5.6-sol", "/h/.quorvantix/c.json",
       false,
       "model_provider = \"quorvantix\"\n"
       "model = \"gpt-5.6-sol\" # quorvantix-model\n"
       "model_catalog_json = \"/h/.quorvantix/c.json\" # quorvantix-catalog\n"
       "approval_policy = \"never\"\n\n[profiles.fast]\nmodel = \"o4-mini\"\n"},
      {"foreign top-level provider replaced, table one kept",
       "model_provider = \"openai\"\n[x]\nmodel_provider = \"other\"\n", "m1", "", false,
       "model_provider = \"quorvantix\"\nmodel = \"m1\" # quorvantix-model\n[x]\n"
       "model_provider = \"other\"\n"},
      {"starts with a table", "[profiles.a]\nmodel = \"x\"\n", "", "", false,
       "model_provider = \"quorvantix\"\nmodel = \"gpt-5.6-sol\" # quorvantix-model\n"
       "[profiles.a]\nmodel = \"x\"\n"},
      {"old block and catalog line replaced",
       "model_provider = \"quorvantix\"\nmodel = \"a\" # quorvantix-model\n"
       "model_catalog_json = \"/old\" # quorvantix-catalog\n\n" +
           kBlock,
       "b", "/new", false,
       "model_provider = \"quorvantix\"\nmodel = \"b\" # quorvantix-model\n"
       "model_catalog_json = \"/new\" # quorvantix-catalog\n"},
      {"marker with trailing blanks is no marker",
       "# quorvantix-provider-start  \nfoo = 1\n# quorvantix-provider-end\n", "", "", false,
       "model_provider = \"quorvantix\"\nmodel = \"gpt-5.6-sol\" # quorvantix-model\n"
       "# quorvantix-provider-start  \nfoo = 1\n# quorvantix-provider-end\n"},
      {"remove catalog keeps the user's own line",
       "model_catalog_json = \"/mine\"\nmodel_catalog_json = \"/ours\" # quorvantix-catalog\n", "",
       "", true,
       "model_provider = \"quorvantix\"\nmodel = \"gpt-5.6-sol\" # quorvantix-model\n"
       "model_catalog_json = \"/mine\"\n"},
      {"new catalog replaces the user's first top-level line",
       "x = 1\nmodel_catalog_json = \"/mine\"\n[t]\nmodel_catalog_json = \"/table\"\n", "", "/ours",
       false,
       "model_provider = \"quorvantix\"\nmodel = \"gpt-5.6-sol\" # quorvantix-model\nx = 1\n"
       "model_catalog_json = \"/ours\" # quorvantix-catalog\n[t]\n"
       "model_catalog_json = \"/table\"\n"},
      {"neither catalog nor remove leaves the marked line",
       "model_catalog_json = \"/ours\" # quorvantix-catalog\n", "", "", false,
       "model_provider = \"quorvantix\"\nmodel = \"gpt-5.6-sol\" # quorvantix-model\n"
       "model_catalog_json = \"/ours\" # quorvantix-catalog\n"},
      {"catalog path escaped", "", "", "/h/a\"b\\c.json", false,
       "model_provider = \"quorvantix\"\nmodel = \"gpt-5.6-sol\" # quorvantix-model\n"
       "model_catalog_json = \"/h/a\\\"b\\\\c.json\" # quorvantix-catalog\n"},
      {"a line break in the catalog path stays inside the string", "", "", "/h/a\nb\x01.json",
       false,
       "model_provider = \"quorvantix\"\nmodel = \"gpt-5.6-sol\" # quorvantix-model\n"
       "model_catalog_json = \"/h/a\\nb\\u0001.json\" # quorvantix-catalog\n"},
      {"mcp block of another writer stays, provider block moves after it",
       "# top comment\n\n# quorvantix-provider-start\n[model_providers.quorvantix]\n"
       "# quorvantix-provider-end\n\n# quorvantix-mcp-start\n[mcp_servers.fs]\ncommand = \"npx\"\n"
       "# quorvantix-mcp-end\n",
       "", "", false,
       "model_provider = \"quorvantix\"\nmodel = \"gpt-5.6-sol\" # quorvantix-model\n"
       "# top comment\n\n\n# quorvantix-mcp-start\n[mcp_servers.fs]\ncommand = \"npx\"\n"
       "# quorvantix-mcp-end\n"},
      {"carriage returns stay part of their lines", "model = \"o3\"\r\nx = 1\r\n", "m", "", false,
       "model_provider = \"quorvantix\"\nmodel = \"m\" # quorvantix-model\nx = 1\r\n"},
  };
  for (const auto& c : cases) {
    const std::string got =
        renderCodexConfigWithCatalog(c.before, kBase, kKey, c.model, c.catalog, c.remove);
    EXPECT_EQ(got, c.want + "\n" + kBlock) << c.name;
    // Rendering what we rendered, with the same inputs, changes nothing. The
    // one exception: a user's catalog line that our line replaced is gone, so
    // the next write puts ours in its usual place, and from then on is stable.
    const std::string again =
        renderCodexConfigWithCatalog(got, kBase, kKey, c.model, c.catalog, c.remove);
    if (std::string(c.name) != "new catalog replaces the user's first top-level line") {
      EXPECT_EQ(again, got) << c.name;
    }
    EXPECT_EQ(renderCodexConfigWithCatalog(again, kBase, kKey, c.model, c.catalog, c.remove),
              again);
    if (std::string(c.name) != "marker with trailing blanks is no marker" &&
        std::string(c.name) != "carriage returns stay part of their lines") {
      expectValidConfig(got, c.name);
    }
  }
}

TEST(ExtractCodexModel, Table) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"model = \"o3\"\n", "o3"},
      {"model='o3' # mine\n", "o3"},
      {"model = \"bad name\"\nmodel = \"o4\"\n", "o4"},
      {"[t]\nmodel = \"o3\"\n", ""},
      {"model_provider = \"x\"\n", ""},
      {"x = 1\n", ""},
      {"model = \"\"\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractCodexModel(c.text), c.want) << c.text;
}

TEST(RenderRC, Table) {
  const std::string block =
      "# quorvantix-connection-start\n"
      "if [ -f \"$HOME/.quorvantix/codex.env\" ]; then\n"
      "  . \"$HOME/.quorvantix/codex.env\"\n"
      "fi\n"
      "# quorvantix-connection-end\n";
  const struct {
    std::string before;
    std::string want;
  } cases[] = {
      {"", block},
      {"\n\n", block},
      {"export A=1\n", "export A=1\n\n" + block},
      {"export A=1\n\n" + block, "export A=1\n\n" + block},
      {"export A=1\n\n" + block + "alias x=y\n", "export A=1\n\nalias x=y\n\n" + block},
      {"# quorvantix-connection-start\nstale\n", block},
  };
  for (const auto& c : cases) EXPECT_EQ(renderRC(c.before), c.want) << c.before;
}

TEST(WriteCodex, FilesModesAndManifest) {
  TempHome home;
  Paths p{home.root()};
  writeFile(p.CodexConfig(), kUserConfig, 0644);
  writeFile(p.Zshrc(), "export PATH=/x:$PATH\n", 0640);
  ASSERT_TRUE(
      p.WriteCodex({.Origin = "https://relay.example/", .Secret = kKey, .Shell = "/bin/zsh"}));

  const std::string config = readFile(p.CodexConfig());
  EXPECT_EQ(config, "model_provider = \"quorvantix\"\n" + kUserConfig + "\n" + kBlock);
  expectValidConfig(config, "written");
  // The file holds the key now, and was the user's 0644.
  EXPECT_EQ(fileMode(p.CodexConfig()), 0600u);
  EXPECT_EQ(readFile(p.CodexEnv()), "export QUORVANTIX_CODEX_KEY='sk-relay'\n");
  EXPECT_EQ(fileMode(p.CodexEnv()), 0600u);
  EXPECT_EQ(fileMode(p.Dir()), 0700u);
  EXPECT_EQ(fileMode(p.Zshrc()), 0640u);
  EXPECT_EQ(renderRC("export PATH=/x:$PATH\n"), readFile(p.Zshrc()));
  EXPECT_FALSE(exists(p.Bashrc()));
  EXPECT_FALSE(exists(p.CodexCatalog()));

  auto m = p.loadManifest().value();
  EXPECT_EQ(m.keys(), (std::vector<std::string>{".codex/config.toml", ".zshrc"}));
  EXPECT_TRUE(p.EditedSinceWrite().value().empty());

  // The same write again changes no byte.
  const std::string zshrc = readFile(p.Zshrc());
  const std::string manifest = readFile(p.manifestPath());
  ASSERT_TRUE(
      p.WriteCodex({.Origin = "https://relay.example/", .Secret = kKey, .Shell = "/bin/zsh"}));
  EXPECT_EQ(readFile(p.CodexConfig()), config);
  EXPECT_EQ(readFile(p.Zshrc()), zshrc);
  EXPECT_EQ(readFile(p.manifestPath()), manifest);

  // An empty shell picks ~/.bashrc, created with 0644.
  ASSERT_TRUE(p.WriteCodex({.Origin = "https://relay.example", .Secret = kKey}));
  EXPECT_EQ(fileMode(p.Bashrc()), 0644u);
  EXPECT_FALSE(p.loadManifest().value().Files.at(".bashrc").HadOriginal);
}

TEST(WriteCodex, KeepsKnownUserModel) {
  const struct {
    const char* name;
    CodexOpts opts;
    std::string wantModelLine;
  } cases[] = {
      {"known user model stays",
       {.Model = "gpt-x", .KnownModels = {"o3", "gpt-x"}},
       "model = \"o3\""},
      {"unknown user model replaced",
       {.Model = "gpt-x", .KnownModels = {"gpt-x"}},
       "model = \"gpt-x\" # quorvantix-model"},
      {"no known models: replaced", {.Model = "gpt-x"}, "model = \"gpt-x\" # quorvantix-model"},
      {"explicit choice wins",
       {.Model = "gpt-x", .ExplicitModel = true, .KnownModels = {"o3", "gpt-x"}},
       "model = \"gpt-x\" # quorvantix-model"},
  };
  for (const auto& c : cases) {
    TempHome home;
    Paths p{home.root()};
    writeFile(p.CodexConfig(), kUserConfig, 0600);
    CodexOpts o = c.opts;
    o.Origin = "https://relay.example";
    o.Secret = kKey;
    o.Shell = "/bin/bash";
    ASSERT_TRUE(p.WriteCodex(o)) << c.name;
    auto lines = splitLines(readFile(p.CodexConfig()));
    EXPECT_EQ(lines.at(1), c.wantModelLine) << c.name;
  }
}

TEST(WriteCodex, CatalogFileAndRemoval) {
  TempHome home;
  Paths p{home.root()};
  const std::vector<CatalogModel> catalog = {
      {.ID = " gpt-a ", .DisplayName = "GPT <A> & co", .Vendor = "OpenAI", .ContextWindow = 200000},
      {.ID = "gpt-b", .Visibility = "Hide"},
      {.ID = "gpt-c", .Visibility = "hide"},
  };
  ASSERT_TRUE(p.WriteCodex({.Origin = "https://relay.example",
                            .Secret = kKey,
                            .Model = "gpt-b",
                            .ExplicitModel = true,
                            .Shell = "/bin/zsh",
                            .Catalog = catalog,
                            .KnownModels = {"gpt-a", "gpt-b", "gpt-c"}}));
  const std::string text = readFile(p.CodexCatalog());
  EXPECT_EQ(fileMode(p.CodexCatalog()), 0600u);
  EXPECT_NE(text.find("\"display_name\": \"GPT \\u003cA\\u003e \\u0026 co\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));
  auto j = nlohmann::json::parse(text);
  ASSERT_EQ(j["models"].size(), 3u);
  const auto& a = j["models"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  // nlohmann sorts keys; the order is checked on the raw text below.
  EXPECT_EQ(a["slug"], "gpt-a");
  EXPECT_EQ(a["description"], "OpenAI");
  EXPECT_EQ(a["context_window"], 200000);
  EXPECT_EQ(a["priority"], 1);
  EXPECT_EQ(a["supported_reasoning_levels"][2]["effort"], "high");
  EXPECT_EQ(a["truncation_policy"]["limit"], 10000);
  const auto& b = j["models"][1];
  EXPECT_EQ(b["display_name"], "gpt-b");
  EXPECT_FALSE(b.contains("description"));
  EXPECT_EQ(b["visibility"], "list");
  EXPECT_EQ(b["context_window"], 128000);
  EXPECT_EQ(j["models"][2]["visibility"], "hide");
  EXPECT_EQ(j["models"][2]["priority"], 3);
  const char* order[] = {"\"slug\"",
                         "\"display_name\"",
                         "\"description\"",
                         "\"default_reasoning_level\"",
                         "\"supported_reasoning_levels\"",
                         "\"shell_type\"",
                         "\"visibility\"",
                         "\"supported_in_api\"",
                         "\"priority\"",
                         "\"base_instructions\"",
                         "\"supports_reasoning_summaries\"",
                         "\"support_verbosity\"",
                         "\"truncation_policy\"",
                         "\"supports_parallel_tool_calls\"",
                         "\"context_window\"",
                         "\"experimental_supported_tools\": []"};
  std::size_t at = 0;
  for (const char* k : order) {
    auto pos = text.find(k, at);
    ASSERT_NE(pos, std::string::npos) << k;
    at = pos;
  }

  const std::string config = readFile(p.CodexConfig());
  expectValidConfig(config, "with catalog");
  EXPECT_EQ(toml::parse(config)["model_catalog_json"].value_or(std::string()), p.CodexCatalog());
  EXPECT_EQ(toml::parse(config)["model"].value_or(std::string()), "gpt-b");

  // A connection write leaves the catalog alone; RemoveCatalog takes it out.
  ASSERT_TRUE(
      p.WriteCodex({.Origin = "https://relay.example", .Secret = kKey, .Shell = "/bin/zsh"}));
  EXPECT_TRUE(exists(p.CodexCatalog()));
  EXPECT_NE(readFile(p.CodexConfig()).find("# quorvantix-catalog"), std::string::npos);
  ASSERT_TRUE(p.WriteCodex({.Origin = "https://relay.example",
                            .Secret = kKey,
                            .Shell = "/bin/zsh",
                            .RemoveCatalog = true}));
  EXPECT_FALSE(exists(p.CodexCatalog()));
  EXPECT_EQ(readFile(p.CodexConfig()).find("model_catalog_json"), std::string::npos);
  expectValidConfig(readFile(p.CodexConfig()), "catalog removed");
}

TEST(WriteCodex, BadInputWritesNothing) {
  const CodexOpts cases[] = {
      {.Origin = "https://x\"", .Secret = "sk"},
      {.Origin = "https://x", .Secret = "sk'q"},
      {.Origin = "https://x", .Secret = "sk", .Model = "a b"},
      {.Origin = "https://x", .Secret = "sk", .Catalog = {{.ID = "ok"}, {.ID = " "}}},
      {.Origin = "https://x", .Secret = "sk", .Catalog = {{.ID = "bad/id"}}},
  };
  for (const auto& c : cases) {
    TempHome home;
    Paths p{home.root()};
    auto r = p.WriteCodex(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrBadInput));
    EXPECT_TRUE(dirEntries(home.root()).empty() ||
                dirEntries(home.root()) == std::vector<std::string>{".quorvantix"});
    EXPECT_FALSE(exists(p.CodexCatalog()));
    EXPECT_FALSE(exists(p.CodexConfig()));
  }
  TempHome home;
  Paths p{home.root()};
  EXPECT_EQ(p.WriteCodexCatalog({}).value(), "");
  EXPECT_FALSE(exists(p.Dir()));
}

// User files whose TOML the line rules used to break: the written file parses,
// the user's own values survive, and each key stands once.
TEST(WriteCodex, UsersFilesStayValidTOML) {
  const struct {
    const char* name;
    std::string before;
    std::string model;         // the model Codex then reads
    std::string instructions;  // the user's multi-line text, when there is one
  } cases[] = {
      {"a multi-line string holding a line that starts with [",
       "instructions = \"\"\"\n[IMPORTANT] keep answers short\nmodel = \"x\"\n\"\"\"\n"
       "model = \"o3\"\n",
       "o3", "[IMPORTANT] keep answers short\nmodel = \"x\"\n"},
      {"a literal multi-line string and a multi-line array",
       "notes = '''\n  [x]\n'''\nlist = [\n  [1, 2],\n]\n  model = \"o3\"\n", "o3", ""},
      {"the user's own provider table",
       "model = \"o3\"\n\n[model_providers.quorvantix]\n"
       "name = \"mine\"\nbase_url = \"https://old/v1\"\n\n"
       "# profiles\n[profiles.a]\nmodel = \"x\"\n",
       "o3", ""},
      {"an indented top-level model", "  model = \"o3\"\napproval_policy = \"never\"\n", "o3", ""},
  };
  for (const auto& c : cases) {
    TempHome home;
    Paths p{home.root()};
    writeFile(p.CodexConfig(), c.before, 0644);
    ASSERT_TRUE(p.WriteCodex({.Origin = "https://relay.example",
                              .Secret = kKey,
                              .Shell = "/bin/zsh",
                              .KnownModels = {"o3"}}))
        << c.name;
    const std::string config = readFile(p.CodexConfig());
    expectValidConfig(config, c.name);
    toml::table t;
    try {
      t = toml::parse(config);
    } catch (const toml::parse_error&) {
      continue;  // reported above
    }
    EXPECT_EQ(t["model"].value_or(std::string()), c.model) << c.name << "\n" << config;
    if (!c.instructions.empty()) {
      EXPECT_EQ(t["instructions"].value_or(std::string()), c.instructions) << c.name;
    }
    // Writing again changes no byte, and Clear leaves the user's text valid.
    ASSERT_TRUE(p.WriteCodex({.Origin = "https://relay.example",
                              .Secret = kKey,
                              .Shell = "/bin/zsh",
                              .KnownModels = {"o3"}}));
    EXPECT_EQ(readFile(p.CodexConfig()), config) << c.name;
    const auto cleared = stripMarkedText(config, kProviderStart, kProviderEnd, true);
    ASSERT_TRUE(cleared) << c.name;
    EXPECT_NO_THROW((void)toml::parse(*cleared)) << c.name;
    // The restore brings the user's bytes back, their own table included.
    ASSERT_TRUE(p.Restore(true));
    EXPECT_EQ(readFile(p.CodexConfig()), c.before) << c.name;
  }
}

// A config.toml the writer cannot make valid (here: already broken) fails the
// write and touches nothing: no backup, no catalog, no key file.
TEST(WriteCodex, TextThatWouldNotParseIsNeverWritten) {
  TempHome home;
  Paths p{home.root()};
  const std::string broken = "model = \"o3\"\n[profiles\n";
  writeFile(p.CodexConfig(), broken, 0644);
  auto r = p.WriteCodex({.Origin = "https://relay.example",
                         .Secret = kKey,
                         .Shell = "/bin/zsh",
                         .Catalog = {{.ID = "gpt-a"}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrConfigUnreadable));
  EXPECT_EQ(readFile(p.CodexConfig()), broken);
  EXPECT_EQ(dirEntries(home.path(".codex")), std::vector<std::string>{"config.toml"});
  EXPECT_FALSE(exists(p.Dir()));
  EXPECT_FALSE(exists(p.Zshrc()));
}

// The rc block really loads the key into a new shell, for bash and for a
// POSIX sh sourcing the zsh file.
TEST(WriteCodex, ShellStartupLoadsTheKey) {
  const struct {
    const char* shell;
    const char* rc;
    const char* runner;
  } cases[] = {
      {"/bin/bash", ".bashrc", "bash"},
      {"/bin/zsh", ".zshrc", "sh"},
  };
  for (const auto& c : cases) {
    TempHome home;
    Paths p{home.root()};
    writeFile(home.path(c.rc), "X_BEFORE=1\n", 0644);
    const std::string key = "sk-Ab+/=~._-9";
    ASSERT_TRUE(p.WriteCodex({.Origin = "https://relay.example", .Secret = key, .Shell = c.shell}));
    const std::string cmd = std::string("env -i HOME='") + home.root() + "' " + c.runner +
                            " -c '. \"$HOME/" + c.rc + "\"; printf %s \"$QUORVANTIX_CODEX_KEY\"'";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[256] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    EXPECT_EQ(::pclose(f), 0) << c.runner;
    // Compared without printing the key on failure.
    EXPECT_TRUE(std::string(buf, n) == key) << c.runner << " did not get the key";
  }
  // shellQuote survives a single quote even though keys never hold one.
  FILE* f = ::popen(("printf %s " + shellQuote("it's $x")).c_str(), "r");
  char buf[64] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  ::pclose(f);
  EXPECT_EQ(std::string(buf, n), "it's $x");
}

}  // namespace
}  // namespace qv::core
