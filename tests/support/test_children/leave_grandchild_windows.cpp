// Starts a copy of itself as a grandchild that inherits standard output and error, writes
// "grandchild running\n" on them and waits for ever; prints "grandchild <pid>\n" once it runs.
// Then, by its argument: "exit" exits 0, "hang" waits for ever too, and "breakaway" asks for the
// grandchild to be started outside the job instead and, refused, prints "breakaway refused\n"
// and exits 3 (started anyway, it goes on as "exit" does).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "portable_child.hpp"

namespace {

[[noreturn]] void wait_for_ever() {
    for (;;) {
        Sleep(INFINITE);
    }
}

[[noreturn]] void be_the_grandchild() {
    static const char k_line[] = "grandchild running\n";
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), k_line, sizeof k_line - 1, &put, nullptr);
    wait_for_ever();
}

}  // namespace

int main(int argc, char** argv) {
    child::binary_outputs();
    if (argc != 2) {
        std::fputs("usage: leave_grandchild_windows exit|hang|breakaway\n", stderr);
        return 64;
    }
    if (std::strcmp(argv[1], "grandchild") == 0) {
        be_the_grandchild();
    }
    const bool breakaway = std::strcmp(argv[1], "breakaway") == 0;
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) {
        return 1;
    }
    wchar_t line[] = L"grandchild grandchild";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(self, line, nullptr, nullptr, TRUE,
                        breakaway ? CREATE_BREAKAWAY_FROM_JOB : 0, nullptr, nullptr, &startup,
                        &started)) {
        if (breakaway) {
            std::printf("breakaway refused\n");
            return 3;
        }
        std::fprintf(stderr, "CreateProcessW failed: %lu\n", GetLastError());
        return 1;
    }
    // Its line first: the grandchild runs, holding the outputs, once it is there to read.
    std::printf("grandchild %lu\n", started.dwProcessId);
    std::fflush(stdout);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    if (std::strcmp(argv[1], "hang") == 0) {
        wait_for_ever();
    }
    return 0;
}
