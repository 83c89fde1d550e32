#include "runtime/state/state.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

namespace qv::runtime {

View homeNotice(std::optional<core::Agent> agent, std::string notice) {
  View v = views::home();
  if (agent) v.agent = core::agentId(*agent);
  v.notice = std::move(notice);
  return v;
}

View workingView(core::Agent agent, std::string line) {
  View v = views::working();
  v.agent = core::agentId(agent);
  v.name = core::agentName(agent);
  v.line = std::move(line);
  return v;
}

namespace views {
namespace {

// One fixed view: the keys a caller's copy starts with. Every member has a
// default, so a row names only the keys it sets and the rest stay empty
// (busy: false).
struct ViewRow {
  std::string_view name = {};  // the factory that gives it
  std::string_view screen = {};
  std::string_view line = {};
  std::string_view button = {};
  std::string_view action = {};
  std::string_view second = {};
  std::string_view secondAction = {};
  std::string_view note = {};
  std::string_view notice = {};
  bool busy = false;
};

// The fixed views, one row each. The texts are the page's own words; a
// caller adds the agent, the name or a line of its own.
constexpr ViewRow kViewRows[] = {
    {.name = "home", .screen = "home"},
    {.name = "installed", .screen = "home", .notice = "安装好了，现在可以接上。"},
    {.name = "closeFirst",
     .screen = "notice",
     .line = "请先保存正在进行的任务，并关闭这个助手。Quorvantix不会替你关闭任务。",
     .button = "已关闭，打开助手",
     .action = "launch"},
    {.name = "working", .screen = "working", .busy = true},
    {.name = "checkPassed", .screen = "home", .notice = "连接检查通过。"},
    {.name = "logoutConfirm",
     .screen = "confirm",
     .line = "修复需要退出这个助手的官方账号。你的官方订阅不会改变。",
     .button = "确认退出并修复",
     .action = "logout-confirm",
     .second = "先不",
     .secondAction = "home"},
    {.name = "restoreConfirm",
     .screen = "confirm",
     .line = "这会恢复 Claude 和 Codex 命令行及桌面版的接入设置，并停用Quorvantix添加的 MCP "
             "服务和 Skills，不会删除助手或你的文件。",
     .button = "全部恢复",
     .action = "restore-confirm",
     .second = "先不",
     .secondAction = "home",
     .note = "只恢复这台电脑。网上停用连接请前往我的账户。"},
    {.name = "restored", .screen = "home", .notice = "两个助手的Quorvantix设置已经恢复。"},
    {.name = "error", .screen = "error", .button = "返回首页", .action = "home"},
    {.name = "installFailed",
     .screen = "cli-missing",
     .button = "重试安装",
     .action = "install-suite",
     .second = "返回首页",
     .secondAction = "home"},
    {.name = "success", .screen = "success", .secondAction = "connect"},
    {.name = "support",
     .screen = "support",
     .line = "加上后，可以把出问题的情况一起发过去，里面没有你的密码和账户信息。",
     .button = "复制 QQ 号",
     .action = "__copyqq"},
};

// The row of that name, found while compiling: a name without a row is a
// compile error, never an empty view at run time.
consteval const ViewRow& row(std::string_view name) {
  for (const ViewRow& r : kViewRows)
    if (r.name == name) return r;
  throw "no fixed view has this name";
}

View fromRow(const ViewRow& r) {
  View v;
  v.screen = r.screen;
  v.line = r.line;
  v.button = r.button;
  v.action = r.action;
  v.second = r.second;
  v.secondAction = r.secondAction;
  v.note = r.note;
  v.notice = r.notice;
  v.busy = r.busy;
  return v;
}

}  // namespace

View home() { return fromRow(row("home")); }
View installed() { return fromRow(row("installed")); }
View closeFirst() { return fromRow(row("closeFirst")); }
View working() { return fromRow(row("working")); }
View checkPassed() { return fromRow(row("checkPassed")); }
View logoutConfirm() { return fromRow(row("logoutConfirm")); }
View restoreConfirm() { return fromRow(row("restoreConfirm")); }
View restored() { return fromRow(row("restored")); }
View error() { return fromRow(row("error")); }
View installFailed() { return fromRow(row("installFailed")); }
View success() { return fromRow(row("success")); }
View support() { return fromRow(row("support")); }

}  // namespace views

void writeJson(JsonWriter& w, const View& v) {
  w.beginObject()
      .field("screen", v.screen)
      .fieldIfNotEmpty("agent", v.agent)
      .fieldIfNotEmpty("name", v.name)
      .fieldIfNotEmpty("line", v.line)
      .fieldIfNotEmpty("extra", v.extra)
      .fieldIfNotEmpty("button", v.button)
      .fieldIfNotEmpty("action", v.action)
      .fieldIfNotEmpty("second", v.second)
      .fieldIfNotEmpty("secondAction", v.secondAction)
      .fieldIfNotEmpty("note", v.note)
      .fieldIfTrue("busy", v.busy)
      .fieldIfTrue("cancellable", v.cancellable)
      .fieldIfNotEmpty("notice", v.notice);
  if (!v.data.empty()) w.key("data").stringMap(v.data);
  w.endObject();
}

void writeJson(JsonWriter& w, const AgentStatus& s) {
  w.beginObject()
      .field("installed", s.installed)
      .field("configured", s.configured)
      .field("running", s.running)
      .field("agent", s.agent)
      .field("name", s.name)
      .field("badge", s.badge)
      .field("state", s.state)
      .field("button", s.button)
      .field("action", s.action)
      .fieldIfNotEmpty("note", s.note)
      .fieldIfNotEmpty("tier", s.tier);
  if (!s.tiers.empty()) w.recordList("tiers", s.tiers);
  w.endObject();
}

namespace {

// An object built from a map of agent to list, keys in byte order.
// emptyAsNull: an agent whose list is empty is carried as null.
template <class T>
void writeListMap(JsonWriter& w, std::string_view key,
                  const std::map<std::string, std::vector<T>>& m, bool emptyAsNull = false) {
  if (m.empty()) return;
  w.key(key).beginObject();
  for (const auto& [agent, list] : m) {
    if (emptyAsNull && list.empty()) {
      w.key(agent).null();
      continue;
    }
    w.key(agent).beginArray();
    for (const auto& item : list) writeJson(w, item);
    w.endArray();
  }
  w.endObject();
}

}  // namespace

struct StateTexts::Kept {
  // The kept text of records of one type, by the record's identity: a few
  // slots, so the agents' catalogs and a replaced record's successor all fit.
  template <class T>
  class SharedText {
   public:
    std::shared_ptr<const std::string> get(const std::shared_ptr<const T>& record) {
      {
        std::lock_guard lock(mu_);
        for (const auto& slot : slots_)
          if (slot.raw == record.get() && !slot.record.owner_before(record) &&
              !record.owner_before(slot.record))
            return slot.text;
      }
      JsonWriter w;
      writeJson(w, *record);
      auto text = std::make_shared<const std::string>(w.take());
      std::lock_guard lock(mu_);
      // A slot whose record is gone goes first, else the oldest.
      Slot* target = &slots_[next_];
      for (auto& slot : slots_)
        if (slot.record.expired()) target = &slot;
      if (target == &slots_[next_]) next_ = (next_ + 1) % slots_.size();
      *target = {record.get(), record, text};
      return text;
    }

   private:
    struct Slot {
      const T* raw = nullptr;
      std::weak_ptr<const T> record;
      std::shared_ptr<const std::string> text;
    };
    std::mutex mu_;
    std::array<Slot, 4> slots_;
    std::size_t next_ = 0;
  };

  // The escaped form of a long text that is built again with every state
  // object but seldom changes: the support report, which carries both install
  // logs (up to 12,000 bytes each, escaped once inside the report and again
  // here). The text is compared with the one last escaped, far cheaper than
  // escaping it.
  class EscapedText {
   public:
    std::shared_ptr<const std::string> get(const std::string& text) {
      std::lock_guard lock(mu_);
      if (!escaped_ || text != source_) {
        std::string out;
        appendJsonString(out, text);
        escaped_ = std::make_shared<const std::string>(std::move(out));
        source_ = text;
      }
      return escaped_;
    }

   private:
    std::mutex mu_;
    std::string source_;
    std::shared_ptr<const std::string> escaped_;
  };

  // The size of the last object written: the next is much the same, so its
  // writer gets that room up front instead of growing by doubling.
  std::atomic<std::size_t> lastSize{0};
  SharedText<Balance> balance;
  SharedText<UsageSnapshot> usage;
  SharedText<DesktopCatalogPayload> catalog;
  EscapedText report;
};

StateTexts::StateTexts() : kept_(std::make_unique<Kept>()) {}
StateTexts::~StateTexts() = default;

void writeJson(JsonWriter& w, const DesktopState& s) {
  StateTexts fresh;
  writeJson(w, s, fresh);
}

void writeJson(JsonWriter& w, const DesktopState& s, StateTexts& texts) {
  StateTexts::Kept& kept = *texts.kept_;
  const std::size_t start = w.str().size();
  const std::size_t last = kept.lastSize.load(std::memory_order_relaxed);
  w.reserve(start + last + last / 8);
  w.beginObject().key("view");
  writeJson(w, s.view);
  w.key("statuses");
  if (s.statuses.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& row : s.statuses) writeJson(w, row);
    w.endArray();
  }
  if (s.balance) {
    w.key("balance").raw(*kept.balance.get(s.balance));
  }
  w.fieldIfNotEmpty("accountLabel", s.accountLabel);
  if (s.workspace) w.record("workspace", *s.workspace);
  w.fieldIfNotEmpty("workDir", s.workDir);
  if (!s.recentDirs.empty()) w.key("recentDirs").stringList(s.recentDirs);
  if (s.today) w.record("today", *s.today);
  if (s.usage) {
    w.key("usage").raw(*kept.usage.get(s.usage));
  }
  w.field("walletEpoch", s.walletEpoch);
  bool anyCatalog = false;
  for (const auto& [agent, catalog] : s.catalogs) anyCatalog = anyCatalog || catalog != nullptr;
  if (anyCatalog) {
    w.key("catalogs").beginObject();
    for (const auto& [agent, catalog] : s.catalogs) {
      if (!catalog) continue;
      w.key(agent).raw(*kept.catalog.get(catalog));
    }
    w.endObject();
  }
  w.field("version", s.version)
      .field("os", s.os)
      .field("authorized", s.authorized)
      .field("support", s.support)
      .fieldIfNotEmpty("qq", s.qq)
      .fieldIfNotEmpty("email", s.email);
  if (!s.report.empty()) w.key("report").raw(*kept.report.get(s.report));
  if (!s.tools.empty()) {
    w.key("tools").beginArray();
    for (const auto& t : s.tools) writeJson(w, t);
    w.endArray();
  }
  if (!s.installTasks.empty()) {
    w.key("installTasks").beginArray();
    for (const auto& t : s.installTasks) writeJson(w, t);
    w.endArray();
  }
  w.key("toolUpdates");
  writeJson(w, s.toolUpdates);
  writeListMap(w, "prompts", s.prompts, /*emptyAsNull=*/true);
  writeListMap(w, "mcp", s.mcp);
  writeListMap(w, "skills", s.skills, /*emptyAsNull=*/true);
  if (s.skillCatalog) {
    w.key("skillCatalog");
    writeJson(w, *s.skillCatalog);
  }
  w.endObject();
  kept.lastSize.store(w.str().size() - start, std::memory_order_relaxed);
}

}  // namespace qv::runtime
