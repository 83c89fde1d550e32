// The parts of an agent's install, as one closed type: the command-line tool,
// the desktop app, both, or both as an update. The engine names them with
// fixed words between its parts; a word is parsed once where it enters, and
// below that code switches on the enum.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qv::installer {

enum class Component {
  Cli,     // the command-line tool alone
  Gui,     // the desktop app alone
  All,     // both, each installed when missing
  Update,  // both, each brought to the newest version when one is newer
};

// Every component, in declaration order.
inline constexpr std::array<Component, 4> kAllComponents = {Component::Cli, Component::Gui,
                                                            Component::All, Component::Update};

// The component's word: "cli", "gui", "all" or "update".
constexpr std::string_view componentId(Component component) {
  switch (component) {
    case Component::Cli:
      return "cli";
    case Component::Gui:
      return "gui";
    case Component::All:
      return "all";
    case Component::Update:
      return "update";
  }
  return {};
}

// The component whose word is exactly `word` (case-sensitive, untrimmed), or
// nothing. The tool manager's install takes any other word as both parts, so
// where it parses, an unknown word becomes Component::All:
// `parseComponent(word).value_or(Component::All)`.
constexpr std::optional<Component> parseComponent(std::string_view word) {
  for (Component component : kAllComponents)
    if (componentId(component) == word) return component;
  return std::nullopt;
}

}  // namespace qv::installer
