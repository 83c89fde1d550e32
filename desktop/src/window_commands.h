// The five window commands through which the page reaches the shell.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine.h"

namespace qv::desktop {

inline constexpr char kMsgNothingToCopy[] = "暂时没有可复制的内容";
inline constexpr char kMsgCopyFailed[] = "没能复制，请手动选中并复制。";
inline constexpr char kMsgUpdateConfigInvalid[] = "更新配置无效";
inline constexpr char kFirstPrompt[] = "帮我看看当前文件夹里有哪些文件，并按类型整理成一份清单";
inline constexpr char kWorkDirPickerTitle[] = "选择命令行工作文件夹";
inline constexpr char kSkillZipFilterName[] = "Skill 压缩包";
inline constexpr char kSkillZipPickerTitle[] = "选择 Skill 压缩包";

// Plain-text clipboard. Called from command tasks, off the main loop.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Returns false when the text could not be placed on the clipboard.
  virtual bool setText(const std::string& text) = 0;
};

// The two native pickers. Each blocks its calling task until the picker
// closes and returns the chosen local path as UTF-8 text, or nothing when the
// user cancelled or the choice is unusable (not a local file, not UTF-8).
class Picker {
 public:
  virtual ~Picker() = default;
  // One file, filter "Skill 压缩包" with the extension zip, no title.
  virtual std::optional<std::string> pick_skill_zip() = 0;
  // One folder, titled "选择命令行工作文件夹".
  virtual std::optional<std::string> pick_work_dir() = 0;
};

// The self-update commands. check and apply run on command tasks, cancel on
// the main loop. A context without them answers check and apply with
// "更新配置无效".
class UpdateCommands {
 public:
  virtual ~UpdateCommands() = default;
  virtual Result<nlohmann::json> check_app_update(const nlohmann::json& args) = 0;
  virtual Result<nlohmann::json> apply_app_update(const nlohmann::json& args) = 0;
  virtual void cancel_app_update() = 0;
};

class UnconfiguredUpdates final : public UpdateCommands {
 public:
  Result<nlohmann::json> check_app_update(const nlohmann::json&) override {
    return fail(kMsgUpdateConfigInvalid);
  }
  Result<nlohmann::json> apply_app_update(const nlohmann::json&) override {
    return fail(kMsgUpdateConfigInvalid);
  }
  void cancel_app_update() override {}
};

// Everything a command may use. engine is null only before setup.
struct CommandContext {
  EngineLink* engine = nullptr;
  Clipboard* clipboard = nullptr;
  Picker* picker = nullptr;
  UpdateCommands* updates = nullptr;
};

// The command names, in table order.
inline constexpr std::string_view kCommandNames[] = {
    "desktop_state", "desktop_action", "check_app_update", "apply_app_update", "cancel_app_update"};

// True for the commands that run on the main loop (desktop_state,
// cancel_app_update); the others may block and run as tasks.
bool runsOnMainLoop(std::string_view command);

// Runs one command with the page's argument object (null counts as {}).
// Unknown names fail with a message that names the command.
Result<nlohmann::json> runCommand(const CommandContext& ctx, std::string_view command,
                                  const nlohmann::json& args);

// desktop_action: checks the arguments, handles copy and picker steps and
// forwards everything else to the engine.
Result<nlohmann::json> desktop_action(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace qv::desktop
