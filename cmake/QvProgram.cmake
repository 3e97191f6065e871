# qv_desktop_program(<target> FRONTEND <dir> [SANDBOX_ORIGIN <origin>] [UPDATER_ENDPOINT <url>]
#                    [UPDATER_PUBKEY <base64>] [UPDATER_TEST_CA <file>] [FRONTEND_SETTING <text>])
# The program as app/ builds it, with the given page and build settings; the
# settings not given keep the production values. A test build uses this for
# its test page, local servers and test keys.
include_guard(GLOBAL)

function(qv_desktop_program target)
  cmake_parse_arguments(P "" "FRONTEND;SANDBOX_ORIGIN;UPDATER_ENDPOINT;UPDATER_PUBKEY;UPDATER_TEST_CA;FRONTEND_SETTING" "" ${ARGN})
  foreach(setting SANDBOX_ORIGIN UPDATER_ENDPOINT UPDATER_PUBKEY UPDATER_TEST_CA)
    if(DEFINED P_${setting})
      set(QV_${setting} "${P_${setting}}")
    endif()
  endforeach()
  if(QV_UPDATER_TEST_CA AND NOT QV_TEST_BUILD)
    message(FATAL_ERROR "${target}: an extra certificate authority is for test builds only")
  endif()
  set(QV_FRONTEND_RELATIVE "../web/dist")
  if(P_FRONTEND_SETTING)
    set(QV_FRONTEND_RELATIVE "${P_FRONTEND_SETTING}")
  endif()
  set(include_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.settings)
  configure_file(${PROJECT_SOURCE_DIR}/app/config/settings.hpp.in ${include_dir}/app/config/settings.hpp @ONLY)

  qv_embed_assets(${target}_assets FRONTEND ${P_FRONTEND})
  add_executable(${target} ${PROJECT_SOURCE_DIR}/app/main.cpp ${PROJECT_SOURCE_DIR}/app/run.cpp
                 ${PROJECT_SOURCE_DIR}/app/startup.cpp ${PROJECT_SOURCE_DIR}/app/config/context.cpp)
  target_include_directories(${target} BEFORE PRIVATE ${include_dir})
  target_link_libraries(${target} PRIVATE qv_desktop_builder qv_permissions_data ${target}_assets qv_backend_gtk)
endfunction()
