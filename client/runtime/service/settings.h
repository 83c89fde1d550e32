// The settings text compiled into the engine (support contact, debt-prompt
// wording, the first prompt suggested after a connection) and the values
// derived from it: the support contact, whose e-mail the service may replace
// at run time, and whether support is offered at all.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::runtime {

struct SupportSettings {
  std::string qq;
  std::string email;
  std::vector<std::string> lines;  // at least two
};

// The parsed settings text. Never changes after start-up.
struct EmbeddedSettings {
  // Per-platform command lines ("mac", "win") that fetch the service's restore
  // script, with the placeholder "{origin}". Kept only as a record for the
  // maintainers: the engine never runs, shows or sends them.
  std::map<std::string, std::string> restoreCommand;
  SupportSettings support;
  std::string debtDeduct;
  std::string debtPrompt;
  std::string tryFirstPrompt;
  std::string debtPromptOff;
};

// The settings text as shipped: two-space indented JSON with the support QQ
// number of this build.
const std::string& embeddedSettingsText();

// Parses a settings text. Fails when the text is not a JSON object of the
// expected shape or the support lines hold fewer than two.
Result<EmbeddedSettings> parseEmbeddedSettings(std::string_view text);

// Parses the shipped text once. The entry point calls it before anything else
// and stops the engine when it fails (a defect of the build).
Status loadEmbeddedSettings();

// The shipped settings; parsed on first use when loadEmbeddedSettings was not
// called. A text that does not parse ends the process.
const EmbeddedSettings& embeddedSettings();

// The support contact in force: the embedded QQ number and e-mail, the
// e-mail replaced once the service reports one. Whoever serves the state
// owns one (App does), so what the service told one engine is not another's.
// Safe to use from any thread.
class SupportContact {
 public:
  // On the shipped settings (embeddedSettings()).
  SupportContact();
  // On the given settings; tests hand in their own.
  explicit SupportContact(EmbeddedSettings settings);
  SupportContact(const SupportContact&) = delete;
  SupportContact& operator=(const SupportContact&) = delete;

  // The support e-mail reported by the service. Stores the text trimmed and
  // marks it set; an empty text then hides the embedded address.
  void setRuntimeEmail(std::string_view email);

  // The runtime e-mail once it has been set (even to an empty text),
  // otherwise the embedded one, untrimmed.
  std::string email() const;

  // The embedded support QQ number, trimmed.
  std::string qq() const;

  // Support is offered when the trimmed QQ number or the trimmed support
  // e-mail is not empty.
  bool offered() const;

 private:
  const EmbeddedSettings settings_;
  mutable std::shared_mutex mu_;
  std::string runtimeEmail_;
  bool runtimeSet_ = false;
};

}  // namespace qv::runtime
