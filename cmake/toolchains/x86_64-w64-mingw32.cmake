# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model: std::thread and
# std::mutex need it), run under Wine. Used by the `windows` preset.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VESK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VESK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VESK_MINGW_TRIPLET}-windres)

# Only the target's own headers and libraries: the build machine's /usr/include is for Linux.
set(CMAKE_FIND_ROOT_PATH /usr/${VESK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes and winpthreads linked in: a test program then runs with no mingw DLL
# beside it or on Wine's path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Every run of a built program (test discovery, each CTest case) goes through Wine, under a hard
# time limit: a Wine that waits on something (its services, a debugger) must end the test, not
# hang the build or CTest. --kill-after, since wine may ignore the first signal.
set(VESK_WINE "wine" CACHE STRING "The Wine launcher that runs the cross-built programs")
set(VESK_WINE_TIMEOUT "300" CACHE STRING
    "Seconds after which one run of a cross-built program under Wine is killed")
# Through wine-run, which refuses to start Wine without a WINEPREFIX (it would write ~/.wine).
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/wine-run" ${VESK_WINE_TIMEOUT} ${VESK_WINE})
