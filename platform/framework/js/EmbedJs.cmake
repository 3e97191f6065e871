# qv_embed_js(TARGET <library> HEADER <header include path> NAMESPACE <ns>
#             SCRIPTS <ConstantName> <file.js> [<ConstantName> <file.js> ...])
#
# Turns page scripts kept as real .js files into a static library whose C++
# source defines one `std::string_view` constant per script in <ns>. The
# header that declares the constants is written by hand next to the scripts;
# the source is regenerated whenever a script changes.
include_guard(GLOBAL)

set(QV_EMBED_JS_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/embed_js.cmake CACHE INTERNAL "")

function(qv_embed_js)
  cmake_parse_arguments(E "" "TARGET;HEADER;NAMESPACE" "SCRIPTS" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_scripts.cpp)
  set(pairs "")
  set(depends "")
  list(LENGTH E_SCRIPTS count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET E_SCRIPTS ${i} name)
    list(GET E_SCRIPTS ${j} file)
    get_filename_component(file ${file} ABSOLUTE)
    list(APPEND pairs "${name}=${file}")
    list(APPEND depends ${file})
  endforeach()
  string(REPLACE ";" "|" pairs_arg "${pairs}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DHEADER=${E_HEADER} -DNAMESPACE=${E_NAMESPACE}
            "-DPAIRS=${pairs_arg}" -P ${QV_EMBED_JS_GENERATOR}
    DEPENDS ${depends} ${QV_EMBED_JS_GENERATOR}
    COMMENT "Embedding page scripts into ${E_TARGET}"
    VERBATIM)
  add_library(${E_TARGET} STATIC ${output})
  target_include_directories(${E_TARGET} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
