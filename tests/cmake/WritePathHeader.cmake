# Build step of target_path_header (PathHeader.cmake): reads the path that file(GENERATE) wrote,
# exactly as it is, and writes the header that defines it as a C++ literal.
#
#   cmake -D PATH_FILE=<file> -D HEADER=<file> -D MACRO=<name> [-D BACKSLASHES=ON]
#         -P WritePathHeader.cmake
include("${CMAKE_CURRENT_LIST_DIR}/PathLiteral.cmake")

file(READ "${PATH_FILE}" path)
path_literal_refuse_newline("The path for ${MACRO} ('${PATH_FILE}')" "${path}")
if(BACKSLASHES)
  string(REPLACE "/" "\\" path "${path}")
endif()
path_literal_write_header("${HEADER}" "${MACRO}" "${path}")
