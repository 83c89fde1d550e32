# The protocol's action list, declared once in protocol/actions.json, becomes
# the header generated/protocol/actions.h at configure time: a table of names
# and flags for the engine and an X-macro of the window actions for the shell.
# The page generates its own list from the same file (frontend/scripts).
set(qv_actions_file ${CMAKE_SOURCE_DIR}/protocol/actions.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qv_actions_file})
file(READ ${qv_actions_file} qv_actions_json)
string(JSON qv_action_count LENGTH "${qv_actions_json}" actions)
math(EXPR qv_action_last "${qv_action_count} - 1")

set(qv_action_rows "")
set(qv_window_rows "")
set(qv_window_count 0)
set(qv_seen_names "")
foreach(i RANGE ${qv_action_last})
  string(JSON name GET "${qv_actions_json}" actions ${i} name)
  if(NOT name MATCHES "^[a-z]+(-[a-z]+)*$")
    message(FATAL_ERROR "protocol/actions.json: \"${name}\" is not a kebab-case action name")
  endif()
  if(name IN_LIST qv_seen_names)
    message(FATAL_ERROR "protocol/actions.json: \"${name}\" is listed twice")
  endif()
  list(APPEND qv_seen_names ${name})
  string(JSON window ERROR_VARIABLE no_window GET "${qv_actions_json}" actions ${i} window)
  if(no_window)
    set(window ON)
  endif()
  set(flags "")
  string(JSON flag_count LENGTH "${qv_actions_json}" actions ${i} flags)
  if(flag_count GREATER 0)
    math(EXPR flag_last "${flag_count} - 1")
    foreach(j RANGE ${flag_last})
      string(JSON flag GET "${qv_actions_json}" actions ${i} flags ${j})
      if(flag STREQUAL "copy")
        list(APPEND flags kCopy)
      elseif(flag STREQUAL "agent-free")
        list(APPEND flags kAgentFree)
      elseif(flag STREQUAL "read")
        list(APPEND flags kRead)
      elseif(flag STREQUAL "server")
        list(APPEND flags kServer)
      else()
        message(FATAL_ERROR "protocol/actions.json: unknown flag \"${flag}\" of \"${name}\"")
      endif()
    endforeach()
  endif()
  if(window)
    list(APPEND flags kWindow)
    # The shell's enumerator: "skill-import-zip" is SkillImportZip.
    string(REPLACE "-" ";" parts "${name}")
    set(ident "")
    foreach(part IN LISTS parts)
      string(SUBSTRING "${part}" 0 1 head)
      string(SUBSTRING "${part}" 1 -1 tail)
      string(TOUPPER "${head}" head)
      string(APPEND ident "${head}${tail}")
    endforeach()
    string(APPEND qv_window_rows "  X(${ident}, \"${name}\") \\\n")
    math(EXPR qv_window_count "${qv_window_count} + 1")
  endif()
  if(flags)
    list(JOIN flags " | " flag_text)
  else()
    set(flag_text 0)
  endif()
  string(APPEND qv_action_rows "    {\"${name}\", ${flag_text}},\n")
endforeach()

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/protocol/actions.h CONTENT [=[
// Generated from protocol/actions.json at configure time; edit that file.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qv::protocol {

// What an action is, as protocol/actions.json says.
inline constexpr unsigned kCopy = 1;       // the shell answers it; the engine never sees it
inline constexpr unsigned kAgentFree = 2;  // needs no agent
inline constexpr unsigned kRead = 4;       // runs on a task of its own beside the worker
inline constexpr unsigned kWindow = 8;     // the page may ask for it
inline constexpr unsigned kServer = 16;    // the engine's server answers it before the dispatcher

struct ActionSpec {
  std::string_view name;
  unsigned flags;
};

inline constexpr std::array<ActionSpec, @qv_action_count@> kActions = {{
@qv_action_rows@}};

inline constexpr std::size_t kWindowActionCount = @qv_window_count@;

// The flags of the action with this wire name, or nothing for a name the
// protocol does not know.
constexpr const ActionSpec* findAction(std::string_view name) {
  for (const auto& a : kActions)
    if (a.name == name) return &a;
  return nullptr;
}

constexpr bool hasFlag(std::string_view name, unsigned flag) {
  const ActionSpec* a = findAction(name);
  return a != nullptr && (a->flags & flag) != 0;
}

}  // namespace qv::protocol

// The window actions in wire order: X(Enumerator, "wire-name").
#define QV_WINDOW_ACTIONS(X) \
@qv_window_rows@
]=] @ONLY)
