# The request's keys, declared once in protocol/request.json with their JSON
# types and limits, become the header generated/protocol/request_keys.h at
# configure time: the limits as constants and each key list as an X-macro, so
# the engine's decoder and the shell's checks name every key exactly once.
# The page generates its own module from the same file (frontend/scripts).
# A declaration this file cannot turn into a header stops the configure step.
set(qv_request_file ${CMAKE_SOURCE_DIR}/protocol/request.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qv_request_file})
file(READ ${qv_request_file} qv_request_json)

function(qv_request_refuse what)
  message(FATAL_ERROR "protocol/request.json: ${what}")
endfunction()

string(JSON qv_max_line ERROR_VARIABLE no_line GET "${qv_request_json}" maxLineBytes)
if(no_line OR NOT qv_max_line MATCHES "^[1-9][0-9]*$")
  qv_request_refuse("maxLineBytes must be a positive whole number")
endif()

# The agents a request may name, as C++ string literals in declaration order.
string(JSON qv_agent_count ERROR_VARIABLE no_agents LENGTH "${qv_request_json}" agents)
if(no_agents OR qv_agent_count EQUAL 0)
  qv_request_refuse("\"agents\" must be a list of the agents' words")
endif()
math(EXPR qv_agent_last "${qv_agent_count} - 1")
set(qv_request_agents "")
foreach(i RANGE ${qv_agent_last})
  string(JSON agent GET "${qv_request_json}" agents ${i})
  if(NOT agent MATCHES "^[a-z]+$")
    qv_request_refuse("agent ${i} must be a lower-case word (\"${agent}\")")
  endif()
  list(APPEND qv_request_agents "\"${agent}\"")
endforeach()
list(JOIN qv_request_agents ", " qv_request_agents)

# Reads the key list under `list` ("keys" or "mcp"), whose keys may have the
# types `types` and come from `sources`. Sets, in the caller's scope:
# <prefix>_limits (the constants), <prefix>_rows (every key's X-macro row) and
# <prefix>_page_rows (the rows of the keys the shell passes on from the page
# and, for the request, fills in itself).
function(qv_request_keys list prefix types sources)
  string(JSON count ERROR_VARIABLE bad LENGTH "${qv_request_json}" ${list})
  if(bad OR count EQUAL 0)
    qv_request_refuse("\"${list}\" must be a list of keys")
  endif()
  math(EXPR last "${count} - 1")
  set(limits "")
  set(rows "")
  set(page_rows "")
  set(seen "")
  set(known_members name type from flags minBytes maxBytes maxChars maxItems maxKeyBytes chars)
  foreach(i RANGE ${last})
    string(JSON name ERROR_VARIABLE bad GET "${qv_request_json}" ${list} ${i} name)
    if(bad OR NOT name MATCHES "^[a-z][a-zA-Z]*$")
      qv_request_refuse("key ${i} of \"${list}\" needs a camelCase name (\"${name}\")")
    endif()
    if(name IN_LIST seen)
      qv_request_refuse("\"${name}\" is listed twice in \"${list}\"")
    endif()
    list(APPEND seen ${name})

    string(JSON member_count LENGTH "${qv_request_json}" ${list} ${i})
    math(EXPR member_last "${member_count} - 1")
    foreach(m RANGE ${member_last})
      string(JSON member MEMBER "${qv_request_json}" ${list} ${i} ${m})
      if(NOT member IN_LIST known_members)
        qv_request_refuse("\"${name}\" has an unknown member \"${member}\"")
      endif()
    endforeach()

    string(JSON type ERROR_VARIABLE bad GET "${qv_request_json}" ${list} ${i} type)
    if(bad OR NOT type IN_LIST types)
      qv_request_refuse("\"${name}\" has the type \"${type}\"; \"${list}\" allows ${types}")
    endif()
    string(JSON from ERROR_VARIABLE bad GET "${qv_request_json}" ${list} ${i} from)
    if(bad OR NOT from IN_LIST sources)
      qv_request_refuse("\"${name}\" comes from \"${from}\"; \"${list}\" allows ${sources}")
    endif()
    set(flags "")
    if(from STREQUAL "page")
      list(APPEND flags kFromPage)
    elseif(from STREQUAL "shell")
      list(APPEND flags kFromShell)
    elseif(from STREQUAL "link")
      list(APPEND flags kFromLink)
    elseif(from STREQUAL "line")
      list(APPEND flags kFromLine)
    else()
      list(APPEND flags kFromState)
    endif()
    string(JSON flag_count ERROR_VARIABLE no_flags LENGTH "${qv_request_json}" ${list} ${i} flags)
    if(NOT no_flags AND flag_count GREATER 0)
      math(EXPR flag_last "${flag_count} - 1")
      foreach(j RANGE ${flag_last})
        string(JSON flag GET "${qv_request_json}" ${list} ${i} flags ${j})
        if(flag STREQUAL "required" AND from STREQUAL "page")
          list(APPEND flags kRequired)
        else()
          qv_request_refuse("\"${name}\" has the flag \"${flag}\"; only a key from the page may be required")
        endif()
      endforeach()
    endif()

    # The limits a value of this type can have.
    set(allowed "")
    if(type STREQUAL "string")
      set(allowed minBytes maxBytes maxChars chars)
    elseif(type STREQUAL "strings")
      set(allowed maxBytes maxItems)
    elseif(type STREQUAL "map")
      set(allowed maxBytes maxItems maxKeyBytes)
    endif()
    set(inits "")
    foreach(limit minBytes maxBytes maxChars maxItems maxKeyBytes chars)
      string(JSON value ERROR_VARIABLE absent GET "${qv_request_json}" ${list} ${i} ${limit})
      if(absent)
        continue()
      endif()
      if(NOT limit IN_LIST allowed)
        qv_request_refuse("\"${name}\" of type ${type} cannot have ${limit}")
      endif()
      if(limit STREQUAL "chars")
        if(NOT value MATCHES "^[ -~]+$" OR value MATCHES "[\"\\\\]")
          qv_request_refuse("\"${name}\": chars must be printable ASCII without quotes or backslashes")
        endif()
        list(APPEND inits ".chars = \"${value}\"")
      else()
        if(NOT value MATCHES "^[1-9][0-9]*$")
          qv_request_refuse("\"${name}\": ${limit} must be a positive whole number (\"${value}\")")
        endif()
        list(APPEND inits ".${limit} = ${value}")
      endif()
    endforeach()
    string(JSON min ERROR_VARIABLE no_min GET "${qv_request_json}" ${list} ${i} minBytes)
    string(JSON max ERROR_VARIABLE no_max GET "${qv_request_json}" ${list} ${i} maxBytes)
    if(NOT no_min AND NOT no_max AND min GREATER max)
      qv_request_refuse("\"${name}\": minBytes is above maxBytes")
    endif()

    # The C++ names: "promptId" is kRequestPromptId and its row's type String.
    string(SUBSTRING "${name}" 0 1 head)
    string(SUBSTRING "${name}" 1 -1 tail)
    string(TOUPPER "${head}" head)
    set(constant "k${prefix}${head}${tail}")
    set(kinds string boolean mcp strings map)
    set(kind_names String Boolean Mcp Strings Map)
    list(FIND kinds ${type} kind_index)
    list(GET kind_names ${kind_index} kind)
    list(JOIN inits ", " init_text)
    string(APPEND limits "inline constexpr KeyLimits ${constant}{${init_text}};\n")
    list(TRANSFORM flags PREPEND "::qv::protocol::")
    list(JOIN flags " | " flag_text)
    set(row "  X(${name}, ${kind}, ${flag_text}, ::qv::protocol::${constant}) \\\n")
    string(APPEND rows "${row}")
    if(from STREQUAL "page" OR from STREQUAL "shell")
      string(APPEND page_rows "${row}")
    endif()
  endforeach()
  set(${prefix}_limits "${limits}" PARENT_SCOPE)
  set(${prefix}_rows "${rows}" PARENT_SCOPE)
  set(${prefix}_page_rows "${page_rows}" PARENT_SCOPE)
endfunction()

qv_request_keys(keys Request "string;boolean;mcp" "page;shell;link;line")
qv_request_keys(mcp Mcp "string;boolean;strings;map" "page;state")

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/protocol/request_keys.h CONTENT [=[
// Generated from protocol/request.json at configure time; edit that file.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::protocol {

// Who writes a key, and whether desktop_action needs it, as
// protocol/request.json says.
inline constexpr unsigned kFromPage = 1;    // the page, in desktop_action's arguments
inline constexpr unsigned kFromShell = 2;   // the shell, in every desktop_action it passes on
inline constexpr unsigned kFromLink = 4;    // the shell, for a deep link only
inline constexpr unsigned kFromLine = 8;    // the shell's engine link, on every line
inline constexpr unsigned kFromState = 16;  // the engine's published record; never the page
inline constexpr unsigned kRequired = 32;   // desktop_action is refused without it

// The longest request line, its "\n" included.
inline constexpr std::size_t kMaxRequestLine = @qv_max_line@;

// The words a request's agent may hold, in the engine's order; the shell
// refuses any other.
inline constexpr std::string_view kRequestAgents[] = {@qv_request_agents@};

// The limits of one key's value, each inclusive; 0, or empty chars, sets no
// bound. Byte limits of a list or a map hold for each item or value.
struct KeyLimits {
  std::size_t minBytes = 0;
  std::size_t maxBytes = 0;
  std::size_t maxChars = 0;
  std::size_t maxItems = 0;     // list items or map entries
  std::size_t maxKeyBytes = 0;  // each map key
  std::string_view chars{};     // the bytes allowed, as ranges like "a-z"; a last "-" is itself
};

@Request_limits@
@Mcp_limits@
// Unicode scalar values in UTF-8 text: bytes that are not continuation bytes.
constexpr std::size_t charCount(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Whether the byte c is one of chars ("A-Za-z0-9_-").
constexpr bool inChars(char c, std::string_view chars) {
  for (std::size_t i = 0; i < chars.size();) {
    if (i + 2 < chars.size() && chars[i + 1] == '-') {
      if (c >= chars[i] && c <= chars[i + 2]) return true;
      i += 3;
    } else {
      if (c == chars[i]) return true;
      ++i;
    }
  }
  return false;
}

// Whether a text keeps within its key's byte, character and alphabet limits.
constexpr bool fitsText(std::string_view text, const KeyLimits& limits) {
  if (text.size() < limits.minBytes) return false;
  if (limits.maxBytes != 0 && text.size() > limits.maxBytes) return false;
  if (limits.maxChars != 0 && charCount(text) > limits.maxChars) return false;
  if (!limits.chars.empty())
    for (char c : text)
      if (!inChars(c, limits.chars)) return false;
  return true;
}

}  // namespace qv::protocol

// Every key of a request line, in the shell's order of checks:
// X(name, Type, flags, limits). The name is the wire key and the field of
// each record that carries it; Type is String, Boolean or Mcp.
#define QV_REQUEST_KEYS(X) \
@Request_rows@
// The keys of every desktop_action the shell passes on to the engine: the
// page's and the ones the shell fills in, in the same order and form.
#define QV_ACTION_KEYS(X) \
@Request_page_rows@
// The keys of the MCP record under "mcp", in the order the shell lists them:
// X(name, Type, flags, limits), Type one of String, Boolean, Strings, Map.
#define QV_MCP_KEYS(X) \
@Mcp_rows@
// The keys of the MCP record the page may send.
#define QV_MCP_INPUT_KEYS(X) \
@Mcp_page_rows@
]=] @ONLY)
