# Fails unless every `_posix` source of the project calls only POSIX.1-2008 (with its XSI part),
# so that a port to another system needs seams of its own and nothing more.
#
#   cmake -DCXX=<compiler> -DSOURCE_DIR=<project> [-DINCLUDE_DIRS=<dir>|<dir>...] -P <this file>
#   cmake -DCXX=<compiler> -DFILES=<file>|<file>... [-DINCLUDE_DIRS=...] -P <this file>
#
# The first form checks every `_posix` source under SOURCE_DIR (build trees left out), after a
# canary; the second checks the files given, nothing else (posix_only_rows_test.cmake runs it).
#
# How: each source is compiled on its own, for its syntax only (no unity unit, no precompiled
# header, which would bring other sources or GNU declarations in first), with nothing but
# POSIX.1-2008 asked of the C library: -U_GNU_SOURCE -D_POSIX_C_SOURCE=200809L
# -D_XOPEN_SOURCE=700. A Linux or GNU call (ppoll, pipe2, sigabbrev_np), type or constant
# (F_SETPIPE_SZ) is then undeclared, and using it is an error on the source's own line. The C
# library's headers are the judge of what POSIX has: a list of allowed calls written here would
# be long and would drift. libstdc++'s headers want the GNU extensions and report errors of their
# own in this mode (pthread_cond_clockwait, syscall); those lie in the headers, and only errors on
# the lines of the source itself count. Two things that mode does not hide are checked besides:
# - headers that are not POSIX's at all (<sys/ioctl.h>, <sys/file.h>, <linux/...>), which compile
#   in every mode: each <...> include of the source must name a POSIX.1-2008 header, a C++
#   standard header, or a header of a library the build takes (fmt, SQLite, GoogleTest);
# - the signals Linux adds, which <signal.h> defines in every mode: posix_only_prelude.hpp,
#   forced in front of the source, poisons them.
# Left unchecked: other names the C library defines in every mode (errno values beyond POSIX's).
# The undefined symbols of the objects (nm) would be a poorer judge: they hold libstdc++'s inline
# code and the C library's own names behind POSIX's macros (__errno_location behind errno,
# __libc_current_sigrtmin behind SIGRTMIN), and the unity build puts `_posix` and `_linux`
# sources into one object.
cmake_minimum_required(VERSION 3.25)

set(k_prelude "${CMAKE_CURRENT_LIST_DIR}/posix_only_prelude.hpp")
# A source that calls ppoll: the check must find it, or it could pass everything.
set(k_canary "${CMAKE_CURRENT_LIST_DIR}/posix_only_cases/gnu_call.cpp")
# The headers of POSIX.1-2008 (its XSI part included).
set(k_posix_headers
  aio.h arpa/inet.h assert.h complex.h cpio.h ctype.h dirent.h dlfcn.h errno.h fcntl.h fenv.h
  float.h fmtmsg.h fnmatch.h ftw.h glob.h grp.h iconv.h inttypes.h iso646.h langinfo.h libgen.h
  limits.h locale.h math.h monetary.h mqueue.h ndbm.h net/if.h netdb.h netinet/in.h
  netinet/tcp.h nl_types.h poll.h pthread.h pwd.h regex.h sched.h search.h semaphore.h setjmp.h
  signal.h spawn.h stdarg.h stdbool.h stddef.h stdint.h stdio.h stdlib.h string.h strings.h
  stropts.h sys/ipc.h sys/mman.h sys/msg.h sys/resource.h sys/select.h sys/sem.h sys/shm.h
  sys/socket.h sys/stat.h sys/statvfs.h sys/time.h sys/times.h sys/types.h sys/uio.h sys/un.h
  sys/utsname.h sys/wait.h syslog.h tar.h termios.h tgmath.h time.h trace.h ulimit.h unistd.h
  utime.h utmpx.h wchar.h wctype.h wordexp.h)
# Headers of the libraries the build takes, portable themselves.
set(k_library_headers "^(fmt|gtest|gmock|benchmark)/|^sqlite3\\.h$")

if(NOT CXX)
  message(FATAL_ERROR "CXX names no compiler")
endif()
string(REPLACE "|" ";" include_dirs "${INCLUDE_DIRS}")
set(include_flags "")
foreach(dir IN LISTS include_dirs)
  list(APPEND include_flags "-isystem" "${dir}")
endforeach()

# Every `_posix` source under `root`, build trees and hidden folders left out.
function(find_posix_sources root out_var)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${root}" "${root}/*")
  set(found "")
  foreach(child IN LISTS children)
    if(NOT IS_DIRECTORY "${root}/${child}" OR child MATCHES "^(build|\\.)")
      continue()
    endif()
    file(GLOB_RECURSE sources "${root}/${child}/*_posix.cpp" "${root}/${child}/*_posix.hpp")
    list(APPEND found ${sources})
  endforeach()
  list(SORT found)
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

# The <...> includes of `source` that name neither a POSIX header, a C++ standard header (no
# dot, no slash: <cerrno>, <filesystem>) nor a header of the build's libraries.
function(foreign_includes source out_var)
  file(READ "${source}" text)
  string(REGEX MATCHALL "(^|\n)[ \t]*#[ \t]*include[ \t]*<[^>\n]+>" includes "${text}")
  set(foreign "")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE ".*<([^>]+)>.*" "\\1" header "${line}")
    if(NOT header IN_LIST k_posix_headers AND header MATCHES "[./]"
       AND NOT header MATCHES "${k_library_headers}")
      list(APPEND foreign "${header}")
    endif()
  endforeach()
  set(${out_var} "${foreign}" PARENT_SCOPE)
endfunction()

# The compiler's errors on the lines of `source` itself, one a line, with `shown` for its path.
function(errors_on_own_lines source shown out_var)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C
            "${CXX}" -std=c++20 -fsyntax-only -fdiagnostics-color=never
            -U_GNU_SOURCE -D_POSIX_C_SOURCE=200809L -D_XOPEN_SOURCE=700
            -include "${k_prelude}" ${include_flags} "${source}"
    RESULT_VARIABLE ignored_result  # non-zero for libstdc++'s own errors alone
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  string(REPLACE "${source}:" "@source@:" output "${output}")
  string(REGEX MATCHALL "(^|\n)@source@:[0-9]+:[0-9]+: (fatal )?error: [^\n]*" found
         "${output}")
  # A semicolon in a message separates nothing: the matches are joined back as they came.
  string(REPLACE ";\n" "\n" found "${found}")
  string(REPLACE "@source@" "${shown}" found "${found}")
  string(STRIP "${found}" found)
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

# Prints what is not POSIX in `source`; sets `out_var` to TRUE when something is.
function(check_source source out_var)
  if(SOURCE_DIR)
    file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
  else()
    set(shown "${source}")
  endif()
  set(bad FALSE)
  foreign_includes("${source}" foreign)
  foreach(header IN LISTS foreign)
    message("${shown}: includes <${header}>, which is not a POSIX.1-2008 header")
    set(bad TRUE)
  endforeach()
  errors_on_own_lines("${source}" "${shown}" errors)
  if(NOT errors STREQUAL "")
    message("${errors}")
    set(bad TRUE)
  endif()
  set(${out_var} ${bad} PARENT_SCOPE)
endfunction()

if(FILES)
  string(REPLACE "|" ";" sources "${FILES}")
elseif(SOURCE_DIR)
  errors_on_own_lines("${k_canary}" "canary" canary_errors)
  if(NOT canary_errors MATCHES "ppoll")
    message(FATAL_ERROR
      "${CXX} reports no error for a call of ppoll under -D_POSIX_C_SOURCE=200809L, so this "
      "check cannot tell POSIX calls from others with it; it said:\n${canary_errors}")
  endif()
  find_posix_sources("${SOURCE_DIR}" sources)
  if(sources STREQUAL "")
    message(FATAL_ERROR "no _posix source under ${SOURCE_DIR}")
  endif()
else()
  message(FATAL_ERROR "give SOURCE_DIR or FILES")
endif()

set(failed "")
foreach(source IN LISTS sources)
  check_source("${source}" bad)
  if(bad)
    list(APPEND failed "${source}")
  endif()
endforeach()
list(LENGTH sources checked)
list(LENGTH failed failures)
if(failures GREATER 0)
  message(FATAL_ERROR
    "${failures} of ${checked} _posix source(s) use what POSIX.1-2008 does not have (above): "
    "move it to a _linux source behind the seam's header, or use POSIX's own call")
endif()
message(STATUS "${checked} _posix source(s) use POSIX.1-2008 only")
