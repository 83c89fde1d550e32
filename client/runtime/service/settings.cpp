#include "runtime/service/settings.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "base/build_config.h"
#include "base/strings.h"

namespace qv::runtime {
namespace {

// The QQ number is spliced into the JSON text below, so it must stay plain
// digits (or be empty, which turns the QQ contact off).
constexpr bool digitsOnly(const char* s) {
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}
static_assert(digitsOnly(qv::build::kSupportQQ), "QV_SUPPORT_QQ must contain only digits");

constexpr std::string_view kTextHead = R"({
  "_note": "客服联系方式和欠费提示的文字，随客户端一起编译。restoreCommand 只是给维护人员的记录，客户端从不执行它。",
  "restoreCommand": {
    "mac": "curl -fsSL '{origin}/u' | sh",
    "win": "irm '{origin}/u' | iex"
  },
  "support": {
    "qq": ")";

constexpr std::string_view kTextTail = R"(",
    "email": "",
    "lines": [
      "加客服 QQ，说一下遇到了什么。余额用完了，也在这里联系客服续上。",
      "工作时间：工作日 10:00–19:00"
    ]
  },
  "debtDeduct": "续上时先扣",
  "debtPrompt": "联系客服续上后先扣",
  "tryFirstPrompt": "用三句话告诉我你能帮我做什么",
  "debtPromptOff": "续上后先扣"
}
)";

Result<std::string> textField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string())
    return fail(std::string("settings: ") + key + " is not a text");
  return it->get<std::string>();
}

std::once_flag& loadOnce() {
  static std::once_flag once;
  return once;
}

// Parsed once from the text compiled into the build and never changed
// afterwards: a constant of the build, not state of the process.
std::optional<Result<EmbeddedSettings>>& loaded() {
  static std::optional<Result<EmbeddedSettings>> value;
  return value;
}

void loadShipped() {
  std::call_once(loadOnce(), [] { loaded() = parseEmbeddedSettings(embeddedSettingsText()); });
}

}  // namespace

const std::string& embeddedSettingsText() {
  static const std::string text =
      std::string(kTextHead) + qv::build::kSupportQQ + std::string(kTextTail);
  return text;
}

Result<EmbeddedSettings> parseEmbeddedSettings(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return fail("settings: not a JSON object");
  EmbeddedSettings out;
  if (auto it = doc.find("restoreCommand"); it != doc.end()) {
    if (!it->is_object()) return fail("settings: restoreCommand is not an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return fail("settings: restoreCommand." + k + " is not a text");
      out.restoreCommand[k] = v.get<std::string>();
    }
  }
  auto support = doc.find("support");
  if (support == doc.end() || !support->is_object())
    return fail("settings: support is not an object");
  QV_ASSIGN_OR_RETURN(out.support.qq, textField(*support, "qq"));
  QV_ASSIGN_OR_RETURN(out.support.email, textField(*support, "email"));
  auto lines = support->find("lines");
  if (lines == support->end() || !lines->is_array())
    return fail("settings: support.lines is not a list");
  for (const auto& line : *lines) {
    if (!line.is_string()) return fail("settings: a support line is not a text");
    out.support.lines.push_back(line.get<std::string>());
  }
  if (out.support.lines.size() < 2) return fail("settings: fewer than two support lines");
  QV_ASSIGN_OR_RETURN(out.debtDeduct, textField(doc, "debtDeduct"));
  QV_ASSIGN_OR_RETURN(out.debtPrompt, textField(doc, "debtPrompt"));
  QV_ASSIGN_OR_RETURN(out.tryFirstPrompt, textField(doc, "tryFirstPrompt"));
  QV_ASSIGN_OR_RETURN(out.debtPromptOff, textField(doc, "debtPromptOff"));
  return out;
}

Status loadEmbeddedSettings() {
  loadShipped();
  if (!*loaded()) return fail(loaded()->error());
  return ok();
}

const EmbeddedSettings& embeddedSettings() {
  loadShipped();
  if (!*loaded()) {
    std::fprintf(stderr, "%s\n", loaded()->error().message().c_str());
    std::abort();
  }
  return **loaded();
}

SupportContact::SupportContact() : SupportContact(embeddedSettings()) {}

SupportContact::SupportContact(EmbeddedSettings settings) : settings_(std::move(settings)) {}

void SupportContact::setRuntimeEmail(std::string_view email) {
  std::unique_lock lock(mu_);
  runtimeEmail_ = std::string(trimSpace(email));
  runtimeSet_ = true;
}

std::string SupportContact::email() const {
  std::shared_lock lock(mu_);
  if (runtimeSet_) return runtimeEmail_;
  return settings_.support.email;
}

std::string SupportContact::qq() const { return std::string(trimSpace(settings_.support.qq)); }

bool SupportContact::offered() const { return !qq().empty() || !trimSpace(email()).empty(); }

}  // namespace qv::runtime
