# SQLite for the Windows cross build: the amalgamation that .ci/make-sqlite-amalgamation makes from
# Debian's sqlite3 source package (the Linux build's own release), compiled here into a static
# library, `vesk_sqlite`, also named SQLite::SQLite3 as find_package(SQLite3) names Linux's.
# Included before the project's warning flags, which are for the project's own code.

set(VESK_SQLITE_AMALGAMATION "/usr/local/src/vesk-sqlite-amalgamation" CACHE PATH
    "The SQLite amalgamation (sqlite3.c, sqlite3.h) the cross build compiles (.ci/make-sqlite-amalgamation)")
if(NOT EXISTS "${VESK_SQLITE_AMALGAMATION}/sqlite3.c" OR
   NOT EXISTS "${VESK_SQLITE_AMALGAMATION}/sqlite3.h")
  message(FATAL_ERROR
    "VESK_SQLITE_AMALGAMATION (${VESK_SQLITE_AMALGAMATION}) holds no sqlite3.c and sqlite3.h: "
    "run .ci/install-deps-windows (or .ci/make-sqlite-amalgamation)")
endif()

add_library(vesk_sqlite STATIC "${VESK_SQLITE_AMALGAMATION}/sqlite3.c")
target_include_directories(vesk_sqlite SYSTEM PUBLIC "${VESK_SQLITE_AMALGAMATION}")
# The options of Debian's libsqlite3 that change what a spool does: serialized threading, full
# sync by default (vesk lowers it to NORMAL itself, in WAL mode as on Linux), pages of 4 KiB,
# deleted content overwritten, URI file names. WAL is in every build that does not omit it.
target_compile_definitions(vesk_sqlite PRIVATE
  SQLITE_THREADSAFE=1
  SQLITE_DEFAULT_SYNCHRONOUS=2
  SQLITE_DEFAULT_WAL_SYNCHRONOUS=2
  SQLITE_DEFAULT_PAGE_SIZE=4096
  SQLITE_SECURE_DELETE
  SQLITE_USE_URI=1
  SQLITE_MAX_VARIABLE_NUMBER=250000
  SQLITE_ENABLE_MATH_FUNCTIONS)
# SQLite's own code is not held to the project's warnings.
target_compile_options(vesk_sqlite PRIVATE -w)
find_package(Threads REQUIRED)
target_link_libraries(vesk_sqlite PUBLIC Threads::Threads)
add_library(SQLite::SQLite3 ALIAS vesk_sqlite)
