# The libraries of the portable-only build, made from sources on the build machine: a cross build
# cannot use the machine's own (Linux) fmt and GoogleTest, and nothing is downloaded.
#
# fmt: its headers alone, copied into the build tree, so that the build machine's /usr/include
# (Linux's C library headers) never reaches the cross compiler. vesk_fmt compiles its engine.
# GoogleTest: built here from its sources. Included before the project's warning flags, which are
# for the project's own code.

set(VESK_FMT_HEADERS "/usr/include/fmt" CACHE PATH
    "The fmt 9 headers the portable-only build copies (Debian's libfmt-dev)")
set(VESK_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH
    "The GoogleTest 1.12 sources the portable-only build compiles (Debian's googletest)")

if(NOT EXISTS "${VESK_FMT_HEADERS}/format-inl.h")
  message(FATAL_ERROR "VESK_FMT_HEADERS (${VESK_FMT_HEADERS}) holds no fmt headers")
endif()
set(vesk_fmt_copy "${PROJECT_BINARY_DIR}/portable-include")
file(COPY "${VESK_FMT_HEADERS}" DESTINATION "${vesk_fmt_copy}")
add_library(vesk_fmt_headers INTERFACE)
target_include_directories(vesk_fmt_headers SYSTEM INTERFACE "${vesk_fmt_copy}")
add_library(fmt::fmt ALIAS vesk_fmt_headers)

if(NOT EXISTS "${VESK_GOOGLETEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "VESK_GOOGLETEST_SOURCE (${VESK_GOOGLETEST_SOURCE}) holds no GoogleTest sources")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# Its own CMakeLists.txt names the targets GTest::gtest and GTest::gtest_main, as find_package does.
add_subdirectory("${VESK_GOOGLETEST_SOURCE}" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)

include("${CMAKE_CURRENT_LIST_DIR}/SqliteAmalgamation.cmake")
