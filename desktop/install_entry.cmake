# Part of `cmake --install`: writes the desktop entry for the installed
# program and registers it where the desktop looks. CMAKE_INSTALL_PREFIX is
# the prefix given to `cmake --install`; QV_INSTALL_BINDIR and
# QV_INSTALL_DATADIR come from the install rules.
include(${CMAKE_CURRENT_LIST_DIR}/desktop_entry.cmake)
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(apps "$ENV{DESTDIR}${prefix}/${QV_INSTALL_DATADIR}/applications")
set(icons "$ENV{DESTDIR}${prefix}/${QV_INSTALL_DATADIR}/icons/hicolor")
file(MAKE_DIRECTORY "${apps}")
message(STATUS "Installing: ${apps}/quorvantix.desktop")
# Exec names the program where it runs from, without any staging DESTDIR.
qv_write_desktop_entry("${prefix}/${QV_INSTALL_BINDIR}/quorvantix" "${apps}/quorvantix.desktop")
# A packager's staged install (DESTDIR) leaves the caches to the package's
# own triggers.
if("$ENV{DESTDIR}" STREQUAL "")
  find_program(QV_UPDATE_DESKTOP_DATABASE update-desktop-database)
  if(QV_UPDATE_DESKTOP_DATABASE)
    execute_process(COMMAND "${QV_UPDATE_DESKTOP_DATABASE}" -q "${apps}")
  endif()
  find_program(QV_UPDATE_ICON_CACHE gtk-update-icon-cache)
  if(QV_UPDATE_ICON_CACHE AND EXISTS "${icons}/index.theme")
    execute_process(COMMAND "${QV_UPDATE_ICON_CACHE}" -q -t "${icons}")
  endif()
endif()
