# Configures the suite alone against a product path that holds a backslash and names no file yet,
# and checks that the configure succeeds, warns that the product is not there, and that the
# generated header holds the path byte for byte (the backslash included: a FILEPATH cache entry
# would have made it a slash).
#
#   cmake -DSOURCE_DIR=<project> -DWORK_DIR=<scratch> -DGENERATOR=<generator> -P <this file>

set(product "/nonexistent/back\\slash/vesk")
set(build_dir "${WORK_DIR}/backslash")
file(REMOVE_RECURSE "${build_dir}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build_dir}" -G "${GENERATOR}"
          "-DVESK_EXECUTABLE=${product}" -DVESK_SUITE_ONLY=ON
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the configure failed (${result}):\n${errors}")
endif()
string(REPLACE "\n" " " errors_on_one_line "${errors}")
string(REGEX REPLACE " +" " " errors_on_one_line "${errors_on_one_line}")
if(NOT errors_on_one_line MATCHES "VESK_EXECUTABLE names '/nonexistent/back.slash/vesk', which is not an executable file")
  message(SEND_ERROR "no warning named the missing product:\n${errors}")
endif()
file(GLOB_RECURSE headers "${build_dir}/*/vesk_product_path.hpp")
if(NOT headers)
  message(FATAL_ERROR "no product path header was generated under ${build_dir}")
endif()
foreach(header IN LISTS headers)
  file(READ "${header}" text)
  # The literal writes the backslash as a hex escape: back\x5c in the source.
  string(FIND "${text}" "back\\x5c" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${header} lost the backslash:\n${text}")
  endif()
endforeach()
file(REMOVE_RECURSE "${build_dir}")
message(STATUS "the product path kept its backslash, and the missing product was named")
