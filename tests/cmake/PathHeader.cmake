# Gives a target a generated header that defines a path as a C++ string literal, byte for byte
# (see PathLiteral.cmake). This is how a path reaches a program's source: a compile definition
# would have to survive both the shell and the C++ literal it is pasted into, and fails on
# quotes, backslashes and semicolons.
#
#   target_path_header(<target> MACRO <name> HEADER <file name> PATH <path>)
#   target_path_header(<target> MACRO <name> HEADER <file name> GENEX <expression> [BACKSLASHES])
#
# PATH is taken as it stands and encoded now, at configure time. GENEX is a generator expression
# such as $<TARGET_FILE:vesk>, whose value is known only when the build system is generated: it
# is written to a file as it is and encoded by a build step before the target compiles (one file
# per target: this assumes a single-configuration generator, as every preset uses; the step
# refuses a value with a newline). BACKSLASHES writes its slashes as backslashes, a Windows
# path's own form. The header lands in a directory of the target's own, which
# is added to its include path.
include("${CMAKE_CURRENT_LIST_DIR}/PathLiteral.cmake")

function(target_path_header target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "BACKSLASHES" "MACRO;HEADER;PATH;GENEX" "")
  if(NOT arg_MACRO OR NOT arg_HEADER)
    message(FATAL_ERROR "target_path_header(${target}): MACRO and HEADER are required")
  endif()
  if((DEFINED arg_PATH AND DEFINED arg_GENEX) OR (NOT DEFINED arg_PATH AND NOT DEFINED arg_GENEX))
    message(FATAL_ERROR "target_path_header(${target}): give exactly one of PATH and GENEX")
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_paths")
  set(header "${dir}/${arg_HEADER}")
  if(DEFINED arg_PATH)
    path_literal_refuse_newline("The path for ${arg_MACRO} of ${target}" "${arg_PATH}")
    path_literal_write_header("${header}" "${arg_MACRO}" "${arg_PATH}")
  else()
    set(path_file "${header}.path")
    file(GENERATE OUTPUT "${path_file}" CONTENT "${arg_GENEX}")
    add_custom_command(
      OUTPUT "${header}"
      COMMAND "${CMAKE_COMMAND}" "-DPATH_FILE=${path_file}" "-DHEADER=${header}"
              "-DMACRO=${arg_MACRO}" "-DBACKSLASHES=${arg_BACKSLASHES}" -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/WritePathHeader.cmake"
      DEPENDS "${path_file}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/WritePathHeader.cmake"
              "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/PathLiteral.cmake"
      COMMENT "Writing ${arg_HEADER} for ${target}"
      VERBATIM)
    target_sources(${target} PRIVATE "${header}")
  endif()
  target_include_directories(${target} PRIVATE "${dir}")
endfunction()
