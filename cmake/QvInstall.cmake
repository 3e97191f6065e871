# qv_install_program(<target> [COMPONENT <name>] [EXCLUDE_FROM_ALL])
# The installed layout under the prefix P:
#   P/lib/quorvane-desktop/                the application's own directory: what an update replaces whole
#   P/lib/quorvane-desktop/quorvane-desktop                the program (everything it needs is inside it)
#   P/lib/quorvane-desktop/quorvane-desktop.installation   the installation's marker
#   P/bin/quorvane-desktop                 a relative symbolic link to the program
# Only an installation writes the marker; the updater replaces no directory
# without it, so the build tree, which has none, is never swapped out. The
# marker's name is the updater's kInstallMarker (platform/plugins/updater).
include_guard(GLOBAL)

function(qv_install_program target)
  cmake_parse_arguments(I "EXCLUDE_FROM_ALL" "COMPONENT" "" ${ARGN})
  set(options)
  if(I_COMPONENT)
    list(APPEND options COMPONENT ${I_COMPONENT})
  endif()
  if(I_EXCLUDE_FROM_ALL)
    list(APPEND options EXCLUDE_FROM_ALL)
  endif()
  set(dir lib/quorvane-desktop)
  set(marker ${CMAKE_CURRENT_BINARY_DIR}/${target}.installation-marker)
  file(WRITE ${marker}
       "This directory is an installation of the Quorvane desktop application, made by cmake --install.\n"
       "Its self-update replaces the whole directory; it replaces no directory without this file.\n")
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${dir} RENAME quorvane-desktop ${options})
  install(FILES ${marker} DESTINATION ${dir} RENAME quorvane-desktop.installation ${options})
  # Relative, so the installed tree may be moved as a whole.
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/quorvane-desktop\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(REMOVE \"\${link}\")
    file(CREATE_LINK ../${dir}/quorvane-desktop \"\${link}\" SYMBOLIC)
    message(STATUS \"Installing: \${link} -> ../${dir}/quorvane-desktop\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/bin/quorvane-desktop\")
  " ${options})
endfunction()
