# velvo_pack_files(<target> DIR <dir> [PREFIX <prefix>])
#
# Compiles every regular file below <dir> into <target>, served read-only by
# cx_fs_packed under the path <prefix>/<path below dir>. <prefix> defaults
# to "/" and the directory's name, e.g. DIR web_root gives /web_root/...
# One packed table per program: the generated source defines cx_unpack and
# cx_unlist. Adding, removing or editing a file regenerates the table.
#
# Cross builds set VELVO_PACKFS to a velvo_packfs built for the host.
set(VELVO_PACKFS "" CACHE FILEPATH "velvo_packfs to run instead of the one built here (cross builds)")

function(velvo_pack_files target)
  cmake_parse_arguments(PACK "" "DIR;PREFIX" "" ${ARGN})
  if(NOT PACK_DIR)
    message(FATAL_ERROR "velvo_pack_files(${target}): DIR is required")
  endif()
  get_filename_component(dir "${PACK_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "velvo_pack_files(${target}): ${dir} is not a directory")
  endif()
  if(NOT DEFINED PACK_PREFIX)
    get_filename_component(name "${dir}" NAME)
    set(PACK_PREFIX "/${name}")
  endif()

  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dir}/*")
  if(VELVO_PACKFS)
    set(tool "${VELVO_PACKFS}")
    set(tool_dep "${VELVO_PACKFS}")
  else()
    set(tool $<TARGET_FILE:velvo_packfs>)
    set(tool_dep velvo_packfs)
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_packed_files.c")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${tool} "${out}" "${dir}" "${PACK_PREFIX}"
    DEPENDS ${tool_dep} ${files}
    COMMENT "Packing ${dir} as ${PACK_PREFIX} for ${target}"
    VERBATIM)
  # The generated source includes cx.h so that its definitions are checked
  # against the declarations.
  set_source_files_properties("${out}" PROPERTIES
    INCLUDE_DIRECTORIES "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../include")
  target_sources(${target} PRIVATE "${out}")
endfunction()
