#include "runtime/protocol/line_codec.h"

#include <gtest/gtest.h>

#include <iterator>

#include "core/agent.h"
#include "protocol/request_keys.h"

namespace qv::runtime {
namespace {

TEST(DesktopRequestTest, DecodesKeysWithoutRegardToCaseAndLastWins) {
  auto r = decodeDesktopRequest(
      R"({"ID":"a","Action":"mcp-save","agent":"codex","CONFIRM":true,"promptid":"p",)"
      R"("skillDIR":"s","workdir":"/w","range":"7d","ticket":null,"id":"final",)"
      R"("mcp":{"Name":"x","name":"y","type":"stdio","ARGS":["-y",null],"env":{"B":"2","A":"1"},"enabled":true}} )");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, "final");
  EXPECT_EQ(r->action, "mcp-save");
  EXPECT_EQ(r->agent, "codex");
  EXPECT_EQ(r->parsedAgent, core::Agent::Codex);
  EXPECT_TRUE(r->confirm);
  EXPECT_EQ(r->promptId, "p");
  EXPECT_EQ(r->skillDir, "s");
  EXPECT_EQ(r->workDir, "/w");
  EXPECT_EQ(r->range, "7d");
  EXPECT_EQ(r->ticket, "");
  ASSERT_TRUE(r->mcp.has_value());
  EXPECT_EQ(r->mcp->name, "y");
  EXPECT_EQ(r->mcp->args, (std::vector<std::string>{"-y", ""}));
  EXPECT_EQ(r->mcp->env.at("A"), "1");
  EXPECT_TRUE(r->mcp->enabled);
  EXPECT_EQ(r->read.sequence, 0u);

  auto nullMcp = decodeDesktopRequest(R"({"id":"1","mcp":{"name":"x"},"mcp":null})");
  ASSERT_TRUE(nullMcp.has_value());
  EXPECT_FALSE(nullMcp->mcp.has_value());
  EXPECT_FALSE(nullMcp->parsedAgent.has_value());

  // A word that names no agent is kept as it came and parses to none.
  auto other = decodeDesktopRequest(R"({"id":"2","agent":"gemini"})");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->agent, "gemini");
  EXPECT_FALSE(other->parsedAgent.has_value());
}

// Every malformed line is refused; the reply carries the id only when the
// line is a complete object with a usable id.
TEST(DesktopRequestTest, RefusesMalformedLines) {
  const std::string id64(64, 'i');
  const std::string id65(65, 'i');
  struct Case {
    std::string line;
    std::string rescuedId;
  };
  const Case cases[] = {
      {R"({"id":"1","action":"state","extra":1})", "1"},
      {R"({"id":"1","action":5})", "1"},
      {R"({"id":"1","confirm":"true"})", "1"},
      {R"({"id":"1","mcp":{"name":"x","bogus":1}})", "1"},
      {R"({"id":"1","mcp":{"args":"not a list"}})", "1"},
      {R"({"id":"1","mcp":[]})", "1"},
      {R"({"id":"1","action":"state"} {"id":"2"})", "1"},
      {R"({"id":"1","action":"state"}x)", "1"},
      {R"({"id":"","action":"state"})", ""},
      {R"({"action":"state"})", ""},
      {R"({"id":")" + id65 + R"(","action":"state"})", ""},
      {R"({"id":7,"action":"state"})", ""},
      {R"({"id":"1","action":)", ""},
      {R"(["id","1"])", ""},
      {"null", ""},
      {"", ""},
      {"   ", ""},
      {"{\"id\":\"1\",\"action\":\"bad\xff\"}", ""},
      // A NUL ends the parser's input early and a byte-order mark is skipped
      // by it: both are malformed lines, answered with the id they carry.
      {std::string(R"({"id":"n2","action":"state"})") + '\0' + R"({"id":"n3","action":"state"})",
       "n2"},
      {std::string(R"({"id":"n4","action":"state"} )") + '\0', "n4"},
      {"\xef\xbb\xbf{\"id\":\"b1\",\"action\":\"state\"}", "b1"},
  };
  for (const auto& c : cases) {
    auto r = decodeDesktopRequest(c.line);
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().id, c.rescuedId) << c.line;
  }
  EXPECT_TRUE(decodeDesktopRequest(R"({"id":")" + id64 + R"(","action":"state"})").has_value());
}

TEST(DesktopReplyTest, LeavesOutEmptyMembers) {
  EXPECT_EQ(desktopReplyLine("", nullptr, "请求格式无效"), "{\"error\":\"请求格式无效\"}\n");
  EXPECT_EQ(desktopReplyLine("7", nullptr, "应用无效"), "{\"id\":\"7\",\"error\":\"应用无效\"}\n");
}

// The shell checks the agent against the protocol's list and the engine parses
// it into core::Agent: both must name the same agents in the same order.
TEST(DesktopRequestTest, TheProtocolsAgentsAreTheEnginesAgents) {
  ASSERT_EQ(std::size(protocol::kRequestAgents), core::kAllAgents.size());
  for (std::size_t i = 0; i < core::kAllAgents.size(); ++i)
    EXPECT_EQ(protocol::kRequestAgents[i], core::agentId(core::kAllAgents[i]));
}

}  // namespace
}  // namespace qv::runtime
