#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/build_config.h"
#include "base/crypto.h"
#include "core/backup.h"
#include "core/core.h"
#include "core/core_test_util.h"
#include "core/pyjson.h"
#include "core/writers.h"

namespace qv::core {
namespace {

constexpr char kUserSettings[] = R"J({"model":"opus","hooks":{"PreToolUse":[{"matcher":"Bash",
"hooks":[{"type":"command","command":"echo \"hi\"","timeout":1.50}]}]},
"env":{"FOO":"bär","ANTHROPIC_BASE_URL":"https://old.example","ANTHROPIC_API_KEY":"sk-old","N":1e3,
"ANTHROPIC_CUSTOM_HEADERS":"X-Mine: 1"},
"permissions":{"allow":[],"deny":["Read(./.env)"]},"cleanupPeriodDays":30})J";

TEST(WriteClaude, KeepsUsersKeysOrderAndNumbers) {
  TempHome home;
  Paths p{home.root()};
  writeFile(p.ClaudeSettings(), kUserSettings, 0644);
  ASSERT_TRUE(p.WriteClaude({.Origin = "https://relay.example/v1/", .Secret = "sk-test"}));
  EXPECT_EQ(readFile(p.ClaudeSettings()), R"J({
  "model": "opus",
  "hooks": {
    "PreToolUse": [
      {
        "matcher": "Bash",
        "hooks": [
          {
            "type": "command",
            "command": "echo \"hi\"",
            "timeout": 1.50
          }
        ]
      }
    ]
  },
  "env": {
    "FOO": "bär",
    "ANTHROPIC_BASE_URL": "https://relay.example",
    "ANTHROPIC_API_KEY": "",
    "N": 1e3,
    "ANTHROPIC_CUSTOM_HEADERS": "",
    "ANTHROPIC_AUTH_TOKEN": "sk-test",
    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
    "DISABLE_TELEMETRY": "1",
    "DISABLE_ERROR_REPORTING": "1",
    "CLAUDE_CODE_USE_BEDROCK": "",
    "CLAUDE_CODE_USE_VERTEX": "",
    "CLAUDE_CODE_USE_FOUNDRY": "",
    "CLAUDE_CODE_OAUTH_TOKEN": "",
    "CLAUDE_CODE_CLIENT_CERT": "",
    "CLAUDE_CODE_CLIENT_KEY": ""
  },
  "permissions": {
    "allow": [],
    "deny": [
      "Read(./.env)"
    ]
  },
  "cleanupPeriodDays": 30
}
)J");
  EXPECT_EQ(fileMode(p.ClaudeSettings()), 0600u);
  EXPECT_EQ(readFile(p.ClaudeSettings() + ".quorvantix.bak"), kUserSettings);
  EXPECT_EQ(fileMode(p.ClaudeSettings() + ".quorvantix.bak"), 0644u);
  EXPECT_TRUE(p.EditedSinceWrite().value().empty());

  // Clearing takes out exactly the managed keys and keeps the user's.
  ASSERT_TRUE(clearClaude(p.ClaudeSettings(), p.ClaudeKeyHelper()));
  auto doc = parseJSON(readFile(p.ClaudeSettings())).value();
  const auto& env = doc.object().get("env")->object();
  EXPECT_EQ(env.keys(), (std::vector<std::string>{"FOO", "N"}));
  EXPECT_EQ(doc.object().keys(), (std::vector<std::string>{"model", "hooks", "env", "permissions",
                                                           "cleanupPeriodDays"}));
}

TEST(WriteClaude, FromNothing) {
  TempHome home;
  Paths p{home.root()};
  ASSERT_TRUE(p.WriteClaude({.Origin = "", .Secret = "sk-1"}));
  const std::string want = std::string("{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"") +
                           build::kServiceOrigin +
                           "\",\n    \"ANTHROPIC_AUTH_TOKEN\": \"sk-1\",\n"
                           "    \"ANTHROPIC_API_KEY\": \"\",\n"
                           "    \"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": \"1\",\n"
                           "    \"DISABLE_TELEMETRY\": \"1\",\n"
                           "    \"DISABLE_ERROR_REPORTING\": \"1\",\n"
                           "    \"CLAUDE_CODE_USE_BEDROCK\": \"\",\n"
                           "    \"CLAUDE_CODE_USE_VERTEX\": \"\",\n"
                           "    \"CLAUDE_CODE_USE_FOUNDRY\": \"\",\n"
                           "    \"ANTHROPIC_CUSTOM_HEADERS\": \"\",\n"
                           "    \"CLAUDE_CODE_OAUTH_TOKEN\": \"\",\n"
                           "    \"CLAUDE_CODE_CLIENT_CERT\": \"\",\n"
                           "    \"CLAUDE_CODE_CLIENT_KEY\": \"\"\n  }\n}\n";
  EXPECT_EQ(readFile(p.ClaudeSettings()), want);
  EXPECT_EQ(fileMode(home.path(".claude")), 0700u);
  EXPECT_EQ(
      readFile(p.manifestPath()),
      "# quorvantix backup manifest v1\n.claude/settings.json\t0\t-\t" + sha256Hex(want) + "\n");
  // Writing the same again gives the same bytes.
  ASSERT_TRUE(p.WriteClaude({.Origin = "", .Secret = "sk-1"}));
  EXPECT_EQ(readFile(p.ClaudeSettings()), want);
  // Only the managed keys: clearing leaves an empty object.
  ASSERT_TRUE(clearClaude(p.ClaudeSettings(), p.ClaudeKeyHelper()));
  EXPECT_EQ(readFile(p.ClaudeSettings()), "{}\n");
}

// The four model keys under each combination of options, starting from an env
// that already names models.
TEST(WriteClaude, ModelKeysTable) {
  const std::string before =
      R"({"env":{"ANTHROPIC_MODEL":"old-main","ANTHROPIC_DEFAULT_OPUS_MODEL":"old-opus"}})";
  const struct {
    const char* name;
    ClaudeOpts opts;
    std::vector<std::pair<std::string, std::string>> want;  // model keys present, in order
  } cases[] = {
      {"connection only leaves models",
       {},
       {{"ANTHROPIC_MODEL", "old-main"}, {"ANTHROPIC_DEFAULT_OPUS_MODEL", "old-opus"}}},
      {"managed with no models removes all", {.ManagedAliases = true}, {}},
      {"managed full set",
       {.Model = " m1 ",
        .SonnetModel = "s1",
        .OpusModel = "o1",
        .HaikuModel = "h1",
        .ManagedAliases = true},
       {{"ANTHROPIC_MODEL", "m1"},
        {"ANTHROPIC_DEFAULT_OPUS_MODEL", "o1"},
        {"ANTHROPIC_DEFAULT_SONNET_MODEL", "s1"},
        {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "h1"}}},
      {"managed main only drops the aliases",
       {.Model = "m2", .ManagedAliases = true},
       {{"ANTHROPIC_MODEL", "m2"}}},
      {"unmanaged alias keeps the others",
       {.SonnetModel = "s3"},
       {{"ANTHROPIC_MODEL", "old-main"},
        {"ANTHROPIC_DEFAULT_OPUS_MODEL", "old-opus"},
        {"ANTHROPIC_DEFAULT_SONNET_MODEL", "s3"}}},
  };
  for (const auto& c : cases) {
    TempHome home;
    Paths p{home.root()};
    writeFile(p.ClaudeSettings(), before, 0600);
    ClaudeOpts o = c.opts;
    o.Origin = "https://relay.example";
    o.Secret = "sk-x";
    ASSERT_TRUE(p.WriteClaude(o)) << c.name;
    auto doc = parseJSON(readFile(p.ClaudeSettings())).value();
    const auto& env = doc.object().get("env")->object();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& k : env.keys()) {
      if (k.find("MODEL") != std::string::npos) {
        got.emplace_back(k, std::get<std::string>(env.get(k)->v));
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(WriteClaude, RejectsBadInputBeforeTouchingFiles) {
  const struct {
    ClaudeOpts opts;
    std::string message;
  } cases[] = {
      {{.Origin = "ftp://x", .Secret = "sk"}, "core: bad input"},
      {{.Origin = "https://x", .Secret = " sk"}, "core: bad input"},
      {{.Origin = "https://x", .Secret = "sk", .Model = "gpt 5"}, "core: bad input"},
      {{.Origin = "https://x", .Secret = "sk", .HaikuModel = "h\"1"}, "core: bad input"},
      {{.Origin = "https://x", .Secret = "sk", .SonnetModel = "s1", .ManagedAliases = true},
       "core: bad input: managed Claude aliases require ClaudeOpts.Model"},
  };
  for (const auto& c : cases) {
    TempHome home;
    Paths p{home.root()};
    auto r = p.WriteClaude(c.opts);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrBadInput));
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(dirEntries(home.root()).empty());
  }
}

TEST(WriteClaude, OddDocumentsTable) {
  const struct {
    std::string before;
    bool writes;      // WriteClaude succeeds
    bool clearKeeps;  // clearClaude leaves the bytes unchanged
  } cases[] = {
      {"", true, true},
      {"  \n\t", false, true},
      {"[1, 2]", false, true},
      {"{\"env\": \"text\", \"x\": 1}", true, true},
      {"{\"env\": {},\"x\":1}", true, true},
      {"{\"env\":{\"ANTHROPIC_BASE_URL\":\"u\"},\"x\":1}", true, false},
      {"{\"env\": {\"A\":1}", false, true},
  };
  for (const auto& c : cases) {
    TempHome home;
    Paths p{home.root()};
    writeFile(p.ClaudeSettings(), c.before, 0640);
    auto r = p.WriteClaude({.Origin = "https://relay.example", .Secret = "sk-x"});
    EXPECT_EQ(r.has_value(), c.writes) << c.before;
    if (!c.writes) {
      EXPECT_TRUE(r.error().is(ErrConfigUnreadable)) << c.before;
      EXPECT_EQ(readFile(p.ClaudeSettings()), c.before);
      // The backup and its entry were made before the file was read.
      EXPECT_TRUE(p.loadManifest().value().Files.at(".claude/settings.json").Written.empty());
    }
    writeFile(p.ClaudeSettings(), c.before, 0640);
    auto cleared = clearClaude(p.ClaudeSettings(), p.ClaudeKeyHelper());
    if (c.before == "{\"env\": {\"A\":1}") {
      EXPECT_TRUE(!cleared && cleared.error().is(ErrConfigUnreadable));
    } else {
      ASSERT_TRUE(cleared) << c.before;
    }
    EXPECT_EQ(readFile(p.ClaudeSettings()) == c.before, c.clearKeeps) << c.before;
  }
  // env holding text is replaced by an object.
  TempHome home;
  Paths p{home.root()};
  writeFile(p.ClaudeSettings(), "{\"env\": \"text\", \"x\": 1}", 0640);
  ASSERT_TRUE(p.WriteClaude({.Origin = "https://relay.example", .Secret = "sk-x"}));
  auto doc = parseJSON(readFile(p.ClaudeSettings())).value();
  EXPECT_EQ(doc.object().keys(), (std::vector<std::string>{"env", "x"}));
  EXPECT_TRUE(doc.object().get("env")->isObject());
  // Clearing keeps the file's own mode; a document without any key of ours
  // keeps its bytes too.
  writeFile(p.ClaudeSettings(), "{\"env\":{\"ANTHROPIC_MODEL\":\"m\"},\"x\":[1,2]}", 0640);
  ASSERT_TRUE(clearClaude(p.ClaudeSettings(), p.ClaudeKeyHelper()));
  EXPECT_EQ(readFile(p.ClaudeSettings()), "{\n  \"x\": [\n    1,\n    2\n  ]\n}\n");
  EXPECT_EQ(fileMode(p.ClaudeSettings()), 0640u);
  writeFile(p.ClaudeSettings(), "{\"x\":[1,2]}", 0640);
  ASSERT_TRUE(clearClaude(p.ClaudeSettings(), p.ClaudeKeyHelper()));
  EXPECT_EQ(readFile(p.ClaudeSettings()), "{\"x\":[1,2]}");
}

// The user's apiKeyHelper would send a key of its own beside the relay key:
// while connected it lives in the engine's record, and clearing puts it back
// in its place. The record stays only while the helper is nowhere else.
TEST(WriteClaude, KeyHelperIsSetAsideUntilCleared) {
  const std::string user = R"({"theme":"dark","apiKeyHelper":"echo sk-ant-mine","model":"opus"})";
  const std::string userLayout = dumpJSON(parseJSON(user).value());
  const ClaudeOpts opts{.Origin = "https://relay.example", .Secret = "sk-x"};
  const struct {
    const char* name;
    // What happens to settings.json between the connection and the clearing.
    std::function<void(const Paths&)> between;
    std::string want;  // settings.json after clearing; empty: missing
    bool recordLeft;
  } cases[] = {
      {"put back in its place", [](const Paths&) {}, userLayout, false},
      {"a second write keeps the record", [&](const Paths& p) { ASSERT_TRUE(p.WriteClaude(opts)); },
       userLayout, false},
      {"a helper the user set again wins",
       [](const Paths& p) {
         auto doc = parseJSON(readFile(p.ClaudeSettings())).value();
         doc.object().set("apiKeyHelper", JsonValue("echo new"));
         writeFile(p.ClaudeSettings(), dumpJSON(doc), 0600);
       },
       "{\n  \"theme\": \"dark\",\n  \"model\": \"opus\",\n  \"apiKeyHelper\": \"echo new\"\n}\n",
       false},
      {"a file the user removed took the helper with it",
       [](const Paths& p) { std::filesystem::remove(p.ClaudeSettings()); }, "", false},
      {"a file no longer JSON keeps the record for later",
       [](const Paths& p) { writeFile(p.ClaudeSettings(), "[1]", 0600); }, "[1]", true},
  };
  for (const auto& c : cases) {
    TempHome home;
    Paths p{home.root()};
    writeFile(p.ClaudeSettings(), user, 0644);
    ASSERT_TRUE(p.WriteClaude(opts)) << c.name;
    const auto connected = parseJSON(readFile(p.ClaudeSettings())).value();
    EXPECT_EQ(connected.object().keys(), (std::vector<std::string>{"theme", "model", "env"}))
        << c.name;
    EXPECT_TRUE(p.ClaudeKeyHelperSetAside()) << c.name;
    EXPECT_EQ(fileMode(p.ClaudeKeyHelper()), 0600u);
    c.between(p);
    ASSERT_TRUE(clearClaude(p.ClaudeSettings(), p.ClaudeKeyHelper())) << c.name;
    EXPECT_EQ(exists(p.ClaudeSettings()) ? readFile(p.ClaudeSettings()) : "", c.want) << c.name;
    EXPECT_EQ(p.ClaudeKeyHelperSetAside(), c.recordLeft) << c.name;
  }
  // A helper of any JSON kind comes back as it was, also where the env
  // object of ours goes with the clearing.
  TempHome home;
  Paths p{home.root()};
  const std::string odd = R"({"apiKeyHelper":{"cmd":["a",1.50]},"x":null})";
  writeFile(p.ClaudeSettings(), odd, 0644);
  ASSERT_TRUE(p.WriteClaude(opts));
  ASSERT_TRUE(clearClaude(p.ClaudeSettings(), p.ClaudeKeyHelper()));
  EXPECT_EQ(readFile(p.ClaudeSettings()), dumpJSON(parseJSON(odd).value()));
}

// JSON allows a leading byte-order mark: the file is connected and cleared,
// and keeps its mark.
TEST(WriteClaude, ByteOrderMarkIsReadAndKept) {
  TempHome home;
  Paths p{home.root()};
  const std::string bom = "\xEF\xBB\xBF";
  writeFile(p.ClaudeSettings(), bom + "{\"theme\": \"dark\"}\n", 0644);
  ASSERT_TRUE(p.WriteClaude({.Origin = "https://relay.example", .Secret = "sk-1"}));
  const std::string written = readFile(p.ClaudeSettings());
  ASSERT_TRUE(written.starts_with(bom + "{\n  \"theme\": \"dark\",\n  \"env\": {"));
  EXPECT_TRUE(parseJSON(written.substr(bom.size())));
  ASSERT_TRUE(clearClaude(p.ClaudeSettings(), p.ClaudeKeyHelper()));
  EXPECT_EQ(readFile(p.ClaudeSettings()), bom + "{\n  \"theme\": \"dark\"\n}\n");
}

}  // namespace
}  // namespace qv::core
