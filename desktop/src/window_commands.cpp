#include "window_commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "policy.h"

namespace qv::desktop {

using nlohmann::json;

bool runsOnMainLoop(std::string_view command) {
  return command == "desktop_state" || command == "cancel_app_update";
}

namespace {

// The arguments of desktop_action after decoding; absent texts are empty.
struct ActionArgs {
  Action action{};
  std::optional<std::string> agent;
  bool confirm = false;
  std::string promptId, name, content;
  std::optional<McpServer> mcp;
  std::string skillDir, tier, model, mode, range, workDir;
};

Error argError(std::string_view key, std::string_view why) {
  return Error(fmt::format("命令 desktop_action 的参数 {} 无效：{}", key, why));
}

// Reads an optional text argument: absent or null is nothing.
Result<std::optional<std::string>> optionalText(const json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(argError(key, "应为文本"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<ActionArgs> decodeActionArgs(const json& args) {
  ActionArgs out;
  auto action = args.find("action");
  if (action == args.end() || action->is_null()) return fail("命令 desktop_action 缺少参数 action");
  std::optional<Action> parsed;
  if (action->is_string()) parsed = actionFromName(action->get<std::string>());
  if (!parsed) {
    std::string names;
    for (auto n : kActionNames) names += (names.empty() ? "" : ", ") + std::string(n);
    return std::unexpected(argError("action", "应为以下之一：" + names));
  }
  out.action = *parsed;

  QV_ASSIGN_OR_RETURN(out.agent, optionalText(args, "agent"));

  auto confirm = args.find("confirm");
  if (confirm == args.end() || confirm->is_null())
    return fail("命令 desktop_action 缺少参数 confirm");
  if (!confirm->is_boolean()) return std::unexpected(argError("confirm", "应为 true 或 false"));
  out.confirm = confirm->get<bool>();

  auto text = [&](std::string_view key, std::string& into) -> Status {
    QV_ASSIGN_OR_RETURN(auto value, optionalText(args, key));
    into = value.value_or("");
    return ok();
  };
  QV_TRY(text("promptId", out.promptId));
  QV_TRY(text("name", out.name));
  QV_TRY(text("content", out.content));

  if (auto mcp = args.find("mcp"); mcp != args.end() && !mcp->is_null()) {
    auto decoded = McpServer::decode(*mcp);
    if (!decoded) return std::unexpected(argError("mcp", decoded.error().message()));
    out.mcp = std::move(*decoded);
  }

  QV_TRY(text("skillDir", out.skillDir));
  QV_TRY(text("tier", out.tier));
  QV_TRY(text("model", out.model));
  QV_TRY(text("mode", out.mode));
  QV_TRY(text("range", out.range));
  QV_TRY(text("workDir", out.workDir));
  return out;
}

json currentState(const CommandContext& ctx) {
  return ctx.engine ? ctx.engine->state() : initialState();
}

Result<json> copyAction(const CommandContext& ctx, Action action) {
  json state = currentState(ctx);
  std::string text;
  if (action == Action::CopyFirstPrompt) {
    text = kFirstPrompt;
  } else {
    const char* member = action == Action::CopyQq      ? "qq"
                         : action == Action::CopyEmail ? "email"
                                                       : "report";
    auto it = state.is_object() ? state.find(member) : state.end();
    if (it == state.end() || !it->is_string() || it->get<std::string>().empty())
      return fail(kMsgNothingToCopy);
    text = it->get<std::string>();
  }
  if (!ctx.clipboard || !ctx.clipboard->setText(text)) return fail(kMsgCopyFailed);
  return state;
}

}  // namespace

Result<json> desktop_action(const CommandContext& ctx, const json& rawArgs) {
  const json args = rawArgs.is_null() ? json::object() : rawArgs;
  if (!args.is_object()) return fail("命令 desktop_action 的参数应为对象");
  QV_ASSIGN_OR_RETURN(ActionArgs a, decodeActionArgs(args));

  if (a.agent && !valid_agent(*a.agent)) return fail(kMsgPickAgent);
  if (isCopyAction(a.action)) return copyAction(ctx, a.action);
  if (needsAgent(a.action) && !a.agent) return fail(kMsgPickAgent);

  if (a.promptId.size() > kMaxPromptIdBytes || charCount(a.name) > kMaxNameChars ||
      a.content.size() > kMaxContentBytes)
    return fail(kMsgPromptTooLong);
  if (!skill_dir_fits(a.skillDir)) return fail(kMsgSkillDirTooLong);

  std::string skillZip;
  if (a.action == Action::SkillImportZip) {
    auto picked = ctx.picker ? ctx.picker->pick_skill_zip() : std::nullopt;
    if (!picked) return currentState(ctx);
    skillZip = std::move(*picked);
  }

  if (a.mcp && a.mcp->too_large()) return fail(kMsgMcpTooLarge);
  if (a.tier.size() > kMaxTierBytes) return fail(kMsgTierInvalid);
  if (a.model.size() > kMaxModelBytes) return fail(kMsgModelInvalid);
  if (a.mode.size() > kMaxModeBytes) return fail(kMsgModeInvalid);
  if (a.range.size() > kMaxRangeBytes) return fail(kMsgRangeInvalid);

  if (a.action == Action::PickWorkDir) {
    auto picked = ctx.picker ? ctx.picker->pick_work_dir() : std::nullopt;
    if (!picked) return currentState(ctx);
    a.workDir = std::move(*picked);
  }
  if (a.workDir.size() > kMaxWorkDirBytes) return fail(kMsgWorkDirTooLong);

  json request = {
      {"action", std::string(actionName(a.action))},
      {"agent", a.agent.value_or("")},
      {"confirm", a.confirm},
      {"promptId", a.promptId},
      {"name", a.name},
      {"content", a.content},
      {"mcp", a.mcp ? a.mcp->toJson() : json(nullptr)},
      {"skillDir", a.skillDir},
      {"skillZip", skillZip},
      {"tier", a.tier},
      {"model", a.model},
      {"mode", a.mode},
      {"range", a.range},
      {"workDir", a.workDir},
  };
  if (!ctx.engine) return fail(kMsgEngineUnavailable);
  return ctx.engine->request(std::move(request));
}

Result<json> runCommand(const CommandContext& ctx, std::string_view command, const json& args) {
  static UnconfiguredUpdates unconfigured;
  UpdateCommands& updates = ctx.updates ? *ctx.updates : unconfigured;
  if (command == "desktop_state") return currentState(ctx);
  if (command == "desktop_action") return desktop_action(ctx, args);
  if (command == "check_app_update") return updates.check_app_update(args);
  if (command == "apply_app_update") return updates.apply_app_update(args);
  if (command == "cancel_app_update") {
    updates.cancel_app_update();
    return json(nullptr);
  }
  return fail(fmt::format("未知的命令：{}", command));
}

}  // namespace qv::desktop
