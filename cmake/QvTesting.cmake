# qv_add_gtest(NAME <name> SOURCES <files...> LIBS <targets...> LABELS <labels...>)
# One GoogleTest executable, registered with CTest under the given labels.
function(qv_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# qv_test_server_address(<host_var> <port_var> <name>)
# A loopback address and port for a local test server whose URL a test build
# compiles in. Both come from the build directory and <name>, so the suites of
# two checkouts (or build directories) on one machine listen apart.
function(qv_test_server_address host_var port_var name)
  string(SHA256 digest "${CMAKE_BINARY_DIR}|${name}")
  foreach(i RANGE 4)
    math(EXPR at "${i} * 2")
    string(SUBSTRING "${digest}" ${at} 2 hex)
    math(EXPR byte${i} "0x${hex}")
  endforeach()
  math(EXPR last "1 + ${byte2} % 254")
  # Below the kernel's range of ephemeral ports.
  math(EXPR port "20000 + (${byte3} * 256 + ${byte4}) % 10000")
  set(${host_var} "127.${byte0}.${byte1}.${last}" PARENT_SCOPE)
  set(${port_var} ${port} PARENT_SCOPE)
endfunction()

# A test build needs these programs; a missing one fails the configuration
# with its Debian package instead of leaving tests out. Each entry is
# "program=package".
set(QV_TEST_PROGRAMS
  python3=python3 node=nodejs minisign=minisign openssl=openssl base64=coreutils
  Xvfb=xvfb openbox=openbox xdotool=xdotool xprop=x11-utils xwininfo=x11-utils
  dbus-daemon=dbus-daemon dbus-send=dbus-bin gnome-keyring-daemon=gnome-keyring secret-tool=libsecret-tools
  desktop-file-validate=desktop-file-utils xdg-open=xdg-utils xdg-mime=xdg-utils gio=libglib2.0-bin
  convert=imagemagick clang++=clang)

function(qv_require_test_programs)
  set(missing)
  foreach(entry IN LISTS QV_TEST_PROGRAMS)
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 package)
    string(MAKE_C_IDENTIFIER "QV_PROGRAM_${program}" var)
    find_program(${var} ${program})
    if(NOT ${var})
      list(APPEND missing ${package})
    endif()
  endforeach()
  # The fuzz target also needs clang's libFuzzer runtime.
  if(QV_PROGRAM_clang__ AND NOT QV_CLANG_FUZZER_WORKS)
    set(probe ${CMAKE_BINARY_DIR}/CMakeFiles/qv_fuzzer_probe.cpp)
    file(WRITE ${probe} "#include <cstddef>\n#include <cstdint>\n"
         "extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
    execute_process(COMMAND ${QV_PROGRAM_clang__} -fsanitize=fuzzer ${probe} -o ${probe}.out
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    file(REMOVE ${probe} ${probe}.out)
    if(rc EQUAL 0)
      set(QV_CLANG_FUZZER_WORKS ON CACHE INTERNAL "clang++ -fsanitize=fuzzer links")
    else()
      list(APPEND missing libclang-rt-14-dev)
    endif()
  endif()
  if(missing)
    list(REMOVE_DUPLICATES missing)
    list(JOIN missing " " packages)
    message(FATAL_ERROR "The tests of a test build need programs that are missing. "
                        "Install: apt-get install ${packages} (scripts/install-deps installs everything).")
  endif()
endfunction()

if(QV_TEST_BUILD)
  qv_require_test_programs()
endif()
