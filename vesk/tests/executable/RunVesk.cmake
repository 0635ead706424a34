# Runs the built vesk once, as CTest runs every test program (through the emulator, if any), in a
# fresh working directory with its own data directory, and checks its exit code and outputs.
#   cmake -D EMULATOR=<list> -D VESK=<path> -D SCRATCH=<dir> -D ARGS=<list> -D EXIT=<code>
#         [-D STDOUT=<regex>] [-D STDERR=<regex>] [-D DROP=<commune body>]
#         [-D CONTEXT_IS_STDOUT=ON] -P RunVesk.cmake
# The regular expressions match the whole output; neither output may hold a "\r" (which a
# text-mode stream adds before each "\n" on Windows).
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}/work/.claude")
if(DEFINED DROP)
  file(WRITE "${SCRATCH}/work/.claude/a1-commune.md" "${DROP}")
endif()
set(ENV{ZOR_HOME} "${SCRATCH}/zor")
# Wine makes the wide command line from the Unix arguments by the Unix locale's character set.
set(ENV{LC_ALL} "C.UTF-8")
# The outputs go to files, since both execute_process's variables and file(READ) drop every
# "\r": a carriage return is looked for in their bytes, in hexadecimal (at an even offset).
execute_process(COMMAND ${EMULATOR} "${VESK}" ${ARGS} WORKING_DIRECTORY "${SCRATCH}/work"
                RESULT_VARIABLE status OUTPUT_FILE "${SCRATCH}/stdout" ERROR_FILE "${SCRATCH}/stderr")
file(READ "${SCRATCH}/stdout" out)
file(READ "${SCRATCH}/stderr" err)
foreach(stream stdout stderr)
  file(READ "${SCRATCH}/${stream}" bytes HEX)
  if(bytes MATCHES "^(..)*0d")
    message(FATAL_ERROR "vesk ${ARGS}: its ${stream} holds a carriage return: ${bytes}")
  endif()
endforeach()
set(seen "status ${status}, stdout [${out}], stderr [${err}]")
if(NOT status STREQUAL "${EXIT}")
  message(FATAL_ERROR "vesk ${ARGS} exited ${status}, not ${EXIT}: ${seen}")
endif()
if(DEFINED STDOUT AND NOT out MATCHES "^${STDOUT}$")
  message(FATAL_ERROR "vesk ${ARGS}: stdout is not ^${STDOUT}$: ${seen}")
endif()
if(DEFINED STDERR AND NOT err MATCHES "^${STDERR}$")
  message(FATAL_ERROR "vesk ${ARGS}: stderr is not ^${STDERR}$: ${seen}")
endif()
if(CONTEXT_IS_STDOUT)
  file(READ "${SCRATCH}/zor/psyches/tracked/agents/a1/live_context.md" context)
  if(NOT context STREQUAL out)
    message(FATAL_ERROR "the live context [${context}] is not what was printed: ${seen}")
  endif()
endif()
file(REMOVE_RECURSE "${SCRATCH}")
