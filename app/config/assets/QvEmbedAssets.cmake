# qv_embed_assets(<target> FRONTEND <dir> [QUALITY <0..11>])
# Makes the static library <target> that defines the asset table and the default
# window icon (app/config/assets/generated_assets.hpp) from every file under
# <dir>. The generator runs again when a file there changes, appears or goes.
include_guard(GLOBAL)

if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(_qv_default_asset_quality 11)
else()
  # Quality 11 takes tens of seconds for a full web build; 5 keeps test builds quick.
  set(_qv_default_asset_quality 5)
endif()
set(QV_ASSET_QUALITY ${_qv_default_asset_quality} CACHE STRING "Brotli quality (0-11) of the embedded assets")

function(qv_embed_assets target)
  cmake_parse_arguments(E "" "FRONTEND;QUALITY" "" ${ARGN})
  if(NOT E_FRONTEND)
    message(FATAL_ERROR "qv_embed_assets(${target}): FRONTEND is required")
  endif()
  get_filename_component(frontend "${E_FRONTEND}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${frontend}")
    message(FATAL_ERROR "qv_embed_assets(${target}): ${frontend} is not a directory")
  endif()
  if(NOT DEFINED E_QUALITY)
    set(E_QUALITY ${QV_ASSET_QUALITY})
  endif()
  string(MAKE_C_IDENTIFIER "${target}" symbol)

  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${frontend}/*")
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.generated)
  set(cpp ${out_dir}/${target}.cpp)
  set(blob ${out_dir}/${target}.bin)
  # A removed file takes nothing from the dependencies that would make Ninja
  # run the generator again; this list, rewritten only when it changes, does.
  string(REPLACE ";" "\n" listing "${inputs}")
  file(CONFIGURE OUTPUT ${out_dir}/inputs.txt CONTENT "${listing}\n" @ONLY)
  add_custom_command(
    OUTPUT ${cpp} ${blob}
    COMMAND qv_asset_gen --frontend ${frontend} --cpp ${cpp} --blob ${blob}
            --symbol ${symbol} --quality ${E_QUALITY}
    DEPENDS qv_asset_gen ${inputs} ${out_dir}/inputs.txt
    COMMENT "Embedding the assets of ${frontend} (Brotli quality ${E_QUALITY})"
    VERBATIM)
  add_library(${target} STATIC ${cpp})
  # The source pulls the blob in with .incbin, which no dependency scanner sees.
  set_source_files_properties(${cpp} PROPERTIES OBJECT_DEPENDS ${blob})
  target_link_libraries(${target} PUBLIC qv_assets)
endfunction()
