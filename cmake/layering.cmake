# The engine's libraries depend one way: base <- core <- installer and
# extensions <- runtime. Every file of a folder may include only the folders
# it stands on (tests may add the shared test helpers), and only runtime
# speaks in the runtime's namespace or defines App's methods. A file that
# breaks the rule fails the configure step, and the test layering.includes
# checks it again on every test run so an edit needs no fresh configure.
#
# As a script: cmake -DQV_CLIENT_DIR=<source>/client -P cmake/layering.cmake

cmake_policy(SET CMP0057 NEW)  # IN_LIST, also when run as a script

function(qv_check_layering client_dir)
  # folder -> the folders its quoted includes may name, besides its own.
  set(allowed_base "")
  set(allowed_core "base")
  set(allowed_installer "base;core")
  set(allowed_extensions "base;core")
  # The stand-in programs for macOS are programs of their own beside the
  # engine; they use base and the installer's archive helpers.
  set(allowed_standin "base;core;installer")
  # Runtime is one library whose files sit in rooms (runtime/<room>/), each
  # including only the rooms before it in this order (its tests may include
  # any), all the layers below and the headers generated from protocol/ (the
  # action table and the request keys).
  set(allowed_runtime "base;core;installer;extensions;protocol")
  set(runtime_rooms platform service state account install connection app protocol)
  set(problems "")
  foreach(layer base core installer extensions standin runtime)
    file(GLOB files ${client_dir}/${layer}/*.h ${client_dir}/${layer}/*.cpp
         ${client_dir}/${layer}/*/*.h ${client_dir}/${layer}/*/*.cpp)
    set(may ${layer} ${allowed_${layer}})
    foreach(file IN LISTS files)
      get_filename_component(name ${file} NAME)
      set(file_may ${may})
      if(name MATCHES "_test(_util)?\\.(cpp|h)$")
        list(APPEND file_may testing)
      endif()
      # A runtime file's own room, and the last room it may include.
      set(room_rank -1)
      if(layer STREQUAL "runtime" AND NOT name MATCHES "_test(_util)?\\.(cpp|h)$")
        file(RELATIVE_PATH inside ${client_dir}/runtime ${file})
        string(REGEX MATCH "^[^/]+" room "${inside}")
        list(FIND runtime_rooms "${room}" room_rank)
        if(room_rank EQUAL -1)
          file(RELATIVE_PATH shown ${client_dir} ${file})
          list(APPEND problems "${shown} sits in a runtime room that has no place in the order")
        endif()
      endif()
      file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]*)\".*$" "\\1" target "${line}")
        string(REGEX MATCH "^[^/]+" top "${target}")
        if(NOT target MATCHES "/" OR NOT top IN_LIST file_may)
          file(RELATIVE_PATH shown ${client_dir} ${file})
          list(APPEND problems "${shown} includes \"${target}\"")
        elseif(room_rank GREATER -1 AND target MATCHES "^runtime/([^/]+)/")
          list(FIND runtime_rooms "${CMAKE_MATCH_1}" target_rank)
          if(target_rank GREATER room_rank OR target_rank EQUAL -1)
            file(RELATIVE_PATH shown ${client_dir} ${file})
            list(APPEND problems "${shown} includes \"${target}\" from a lower room")
          endif()
        endif()
      endforeach()
      if(layer STREQUAL "runtime")
        continue()
      endif()
      file(STRINGS ${file} runtime_refs REGEX "namespace qv::runtime|runtime::|App::")
      foreach(line IN LISTS runtime_refs)
        string(STRIP "${line}" line)
        file(RELATIVE_PATH shown ${client_dir} ${file})
        list(APPEND problems "${shown} reaches into runtime: ${line}")
      endforeach()
    endforeach()
  endforeach()
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "An include or a name runs against the layers "
                        "(base <- core <- installer, extensions <- runtime, and runtime's "
                        "rooms in order):\n  ${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  qv_check_layering(${QV_CLIENT_DIR})
endif()
