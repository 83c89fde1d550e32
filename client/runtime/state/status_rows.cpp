/*
 * Turns a row condition into the words and control a status row shows, by indexing one constant
 * table, and settles the conditions that need no answer from the service. A caller can take the
 * condition from localRowState, or bring its own, and hand it to applyRowWording or applyRowBadge,
 * which overwrite the row's texts. walletIdentityKey stands apart: it flattens an agent and
 * account data into one comparable string. No state is kept between calls.
 */
#include "runtime/state/status_rows.h"

#include <fmt/format.h>

#include <cstddef>
#include <iterator>

#include "runtime/state/state.h"

namespace qv::runtime {
namespace {

// Indexed by RowState; the order of the enumeration is the order here.
constexpr RowWording kRowWordings[] = {
    {.state = "checking", .badge = "正在检查"},
    {.state = "nocli", .badge = "还没安装", .button = "帮我装上", .action = "install-cli"},
    {.state = "none",
     .badge = "还没接",
     .button = "帮我接上 ",
     .namedButton = true,
     .action = "connect"},
    {.state = "ok", .badge = "能用了", .button = "恢复成原来的样子", .action = "restore"},
    {.state = "stopped",
     .badge = "已停用",
     .button = "重新接上 ",
     .namedButton = true,
     .action = "connect"},
    {.state = "expired", .badge = "暂时用不了", .button = "重新接上", .action = "connect"},
    {.state = "disabled",
     .badge = "不能用",
     .button = "现在用不了",
     .action = "noop",
     .note = "这个账户已停用，助手暂时用不了。"},
    {.state = "offline", .badge = "暂时用不了", .button = "一键修好", .action = "fix"},
    {.state = "conflict", .badge = "需要修复登录", .button = "一键修好", .action = "fix"},
    {.state = "expired", .badge = "需要重新接上", .button = "重新接上", .action = "connect"},
    {.state = "offline", .badge = "暂时连不上", .button = "一键修好", .action = "fix"},
};
// kCheckOffline is 10, so the table needs 11 entries. The check counts them and does not compare
// their order.
static_assert(std::size(kRowWordings) == static_cast<std::size_t>(RowState::kCheckOffline) + 1,
              "every row condition has one wording");

}  // namespace

// There is no bounds check, so s must be one of the enumerators. The reference stays valid for the
// whole program, as the table is static.
const RowWording& rowWording(RowState s) { return kRowWordings[static_cast<std::size_t>(s)]; }

void applyRowWording(AgentStatus& row, RowState s) {
  const RowWording& w = rowWording(s);
  row.state = w.state;
  row.badge = w.badge;
  row.button = w.button;
  // The table's text already ends in a space: "帮我接上 " and the name Codex give "帮我接上 Codex".
  if (w.namedButton) row.button += row.name;
  row.action = w.action;
  row.note = w.note;
}

void applyRowBadge(AgentStatus& row, RowState s) {
  const RowWording& w = rowWording(s);
  row.state = w.state;
  row.badge = w.badge;
}

std::optional<RowState> localRowState(bool installed, bool configured) {
  // Tested first, so a configured key without the tool still gives kNoCLI.
  if (!installed) return RowState::kNoCLI;
  if (!configured) return RowState::kNotConnected;
  return std::nullopt;
}

std::string walletIdentityKey(std::optional<core::Agent> agent,
                              const std::optional<BalanceMeta>& meta) {
  if (!agent && !meta) return "";
  std::string kind;
  std::int64_t team = 0;
  std::string label;
  if (meta) {
    label = meta->accountLabel;
    if (meta->workspace) {
      kind = meta->workspace->kind;
      team = meta->workspace->teamId;
    }
  }
  return fmt::format("{}|{}|{}|{}", agent ? core::agentId(*agent) : "", kind, team, label);
}

}  // namespace qv::runtime
