# The desktop entry of the quorvantix program: desktop/quorvantix.desktop with
# its Exec line naming the program's absolute path. Used two ways:
#   cmake -DPROGRAM=<absolute path> -DOUT=<file> -P desktop/desktop_entry.cmake
#   include(desktop_entry.cmake) and qv_write_desktop_entry(<program> <out>)
# from the install rules.
set(QV_DESKTOP_ENTRY_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/quorvantix.desktop)

# qv_exec_program(<out> <path>): the path as the first word of an Exec value.
# A path with a character the Desktop Entry Specification reserves is put in
# double quotes, with `"`, `` ` ``, `$` and `\` escaped inside them; then the
# value is escaped as a string (backslashes doubled, control characters as
# \n, \t, \r) and a literal `%` is doubled, so that no folder name can turn
# into a field code or split the command.
function(qv_exec_program out path)
  set(quote FALSE)
  foreach(ch " " "\t" "\n" "\r" "\"" "'" "\\" ">" "<" "~" "|" "&" ";" "$" "*" "?" "#" "(" ")" "`")
    string(FIND "${path}" "${ch}" at)
    if(at GREATER -1)
      set(quote TRUE)
    endif()
  endforeach()
  set(word "${path}")
  if(quote)
    string(REPLACE "\\" "\\\\" word "${word}")
    string(REPLACE "\"" "\\\"" word "${word}")
    string(REPLACE "`" "\\`" word "${word}")
    string(REPLACE "$" "\\$" word "${word}")
    set(word "\"${word}\"")
  endif()
  string(REPLACE "\\" "\\\\" word "${word}")
  string(REPLACE "\n" "\\n" word "${word}")
  string(REPLACE "\t" "\\t" word "${word}")
  string(REPLACE "\r" "\\r" word "${word}")
  string(REPLACE "%" "%%" word "${word}")
  set(${out} "${word}" PARENT_SCOPE)
endfunction()

# qv_write_desktop_entry(<program> <out>): writes the entry for the program.
function(qv_write_desktop_entry program out)
  file(READ "${QV_DESKTOP_ENTRY_TEMPLATE}" entry)
  qv_exec_program(exec "${program}")
  string(REGEX REPLACE "\nExec=[^\n]*" "\nExec=@QV_EXEC@ %u" entry "${entry}")
  string(REPLACE "@QV_EXEC@" "${exec}" entry "${entry}")
  file(WRITE "${out}" "${entry}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT IS_ABSOLUTE "${PROGRAM}" OR NOT OUT)
    message(FATAL_ERROR "usage: cmake -DPROGRAM=<absolute path> -DOUT=<file> -P desktop_entry.cmake")
  endif()
  qv_write_desktop_entry("${PROGRAM}" "${OUT}")
endif()
