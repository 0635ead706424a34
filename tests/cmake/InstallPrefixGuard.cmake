# The installed suite runs the installed vesk (when this build makes it) and the init program of
# its products' namespaces by the absolute paths fixed when it was built, from
# CMAKE_INSTALL_PREFIX as configured. `cmake --install --prefix <other>` would put them elsewhere
# and leave the suite running programs that are not there (or older ones): refuse it before the
# suite is installed. DESTDIR staging keeps the final paths and is fine.
#
# Included from the top-level CMakeLists.txt before any other install rule, so its check runs
# first. The prefixes are compared as hex, which holds for any bytes a path may have.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  return()  # The executables go to a fixed directory whatever the prefix.
endif()

string(HEX "${CMAKE_INSTALL_PREFIX}" _vesk_configured_prefix_hex)
# The configured prefix, for the message only, in a bracket argument that it cannot close.
set(_vesk_bracket "=")
string(FIND "${CMAKE_INSTALL_PREFIX}" "]${_vesk_bracket}]" _vesk_found)
while(NOT _vesk_found EQUAL -1)
  string(APPEND _vesk_bracket "=")
  string(FIND "${CMAKE_INSTALL_PREFIX}" "]${_vesk_bracket}]" _vesk_found)
endwhile()

install(CODE "
string(HEX \"\${CMAKE_INSTALL_PREFIX}\" prefix_hex)
if(NOT prefix_hex STREQUAL \"${_vesk_configured_prefix_hex}\")
  message(FATAL_ERROR
    \"This build's suite runs the programs installed under the prefix it was configured with, \"
    [${_vesk_bracket}[${CMAKE_INSTALL_PREFIX}]${_vesk_bracket}]
    \", not under \${CMAKE_INSTALL_PREFIX}. Configure with -DCMAKE_INSTALL_PREFIX=<prefix> \"
    \"instead of installing with --prefix (DESTDIR staging is fine).\")
endif()
" COMPONENT suite)

unset(_vesk_configured_prefix_hex)
unset(_vesk_bracket)
unset(_vesk_found)
