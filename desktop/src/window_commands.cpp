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

// The arguments of desktop_action after decoding: a field for each key of
// QV_ACTION_KEYS, named as the key is; absent texts are empty. skillZip is
// the shell's own: the page cannot set it.
struct ActionArgs {
  Action action{};
  std::optional<std::string> agent;
  bool confirm = false;
  std::string promptId, name, content;
  std::optional<McpServer> mcp;
  std::string skillDir, skillZip, tier, model, mode, range, workDir;
};

Error argError(std::string_view key, std::string_view why) {
  return Error(fmt::format("命令 desktop_action 的参数 {} 无效：{}", key, why));
}

// The argument `key`, or nothing when it is absent or null; a required one
// must be there.
Result<const json*> findArg(const json& args, std::string_view key, unsigned flags) {
  auto it = args.find(key);
  if (it != args.end() && !it->is_null()) return &*it;
  if (flags & protocol::kRequired) return fail(fmt::format("命令 desktop_action 缺少参数 {}", key));
  return nullptr;
}

// The readers of one argument, chosen by the type of its field.
Status decodeArg(const json& args, std::string_view key, unsigned flags, Action& into) {
  QV_ASSIGN_OR_RETURN(const json* value, findArg(args, key, flags));
  std::optional<Action> parsed;
  if (value && value->is_string()) parsed = actionFromName(value->get<std::string>());
  if (!parsed) {
    std::string names;
    for (auto n : kActionNames) names += (names.empty() ? "" : ", ") + std::string(n);
    return std::unexpected(argError(key, "应为以下之一：" + names));
  }
  into = *parsed;
  return ok();
}

Status decodeArg(const json& args, std::string_view key, unsigned flags,
                 std::optional<std::string>& into) {
  QV_ASSIGN_OR_RETURN(const json* value, findArg(args, key, flags));
  if (!value) return ok();
  if (!value->is_string()) return std::unexpected(argError(key, "应为文本"));
  into = value->get<std::string>();
  return ok();
}

Status decodeArg(const json& args, std::string_view key, unsigned flags, std::string& into) {
  std::optional<std::string> text;
  QV_TRY(decodeArg(args, key, flags, text));
  into = text.value_or("");
  return ok();
}

Status decodeArg(const json& args, std::string_view key, unsigned flags, bool& into) {
  QV_ASSIGN_OR_RETURN(const json* value, findArg(args, key, flags));
  if (!value) return ok();
  if (!value->is_boolean()) return std::unexpected(argError(key, "应为 true 或 false"));
  into = value->get<bool>();
  return ok();
}

Status decodeArg(const json& args, std::string_view key, unsigned flags,
                 std::optional<McpServer>& into) {
  QV_ASSIGN_OR_RETURN(const json* value, findArg(args, key, flags));
  if (!value) return ok();
  auto decoded = McpServer::decode(*value);
  if (!decoded) return std::unexpected(argError(key, decoded.error().message()));
  into = std::move(*decoded);
  return ok();
}

// Reads the page's keys in the protocol's order, so the first wrong one is
// the one reported.
Result<ActionArgs> decodeActionArgs(const json& args) {
  ActionArgs out;
#define QV_DECODE_ARG(field, Type, flags, limits) \
  if ((protocol::kFromPage & (flags)) != 0) QV_TRY(decodeArg(args, #field, flags, out.field));
  QV_ACTION_KEYS(QV_DECODE_ARG)
#undef QV_DECODE_ARG
  return out;
}

// The forms of the arguments on the engine's line; absent texts are empty
// and an absent record is null.
json encodeArg(Action action) { return std::string(actionName(action)); }
json encodeArg(const std::optional<std::string>& text) { return text.value_or(""); }
json encodeArg(const std::string& text) { return text; }
json encodeArg(bool flag) { return flag; }
json encodeArg(const std::optional<McpServer>& mcp) { return mcp ? mcp->toJson() : json(nullptr); }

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

  using protocol::fitsText;
  if (!fitsText(a.promptId, protocol::kRequestPromptId) ||
      !fitsText(a.name, protocol::kRequestName) || !fitsText(a.content, protocol::kRequestContent))
    return fail(kMsgPromptTooLong);
  if (!skill_dir_fits(a.skillDir)) return fail(kMsgSkillDirTooLong);

  if (a.action == Action::SkillImportZip) {
    auto picked = ctx.picker ? ctx.picker->pick_skill_zip() : std::nullopt;
    if (!picked) return currentState(ctx);
    a.skillZip = std::move(*picked);
  }

  if (a.mcp && a.mcp->too_large()) return fail(kMsgMcpTooLarge);
  if (!fitsText(a.tier, protocol::kRequestTier)) return fail(kMsgTierInvalid);
  if (!fitsText(a.model, protocol::kRequestModel)) return fail(kMsgModelInvalid);
  if (!fitsText(a.mode, protocol::kRequestMode)) return fail(kMsgModeInvalid);
  if (!fitsText(a.range, protocol::kRequestRange)) return fail(kMsgRangeInvalid);

  if (a.action == Action::PickWorkDir) {
    auto picked = ctx.picker ? ctx.picker->pick_work_dir() : std::nullopt;
    if (!picked) return currentState(ctx);
    a.workDir = std::move(*picked);
  }
  if (!fitsText(a.workDir, protocol::kRequestWorkDir)) return fail(kMsgWorkDirTooLong);

  // Every key the engine expects of a window action, absent ones empty.
  json request = json::object();
#define QV_ENCODE_ARG(field, Type, flags, limits) request[#field] = encodeArg(a.field);
  QV_ACTION_KEYS(QV_ENCODE_ARG)
#undef QV_ENCODE_ARG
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
