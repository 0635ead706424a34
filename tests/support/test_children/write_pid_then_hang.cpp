// Writes its process id to the file (a FIFO, typically) named by argv[1], then waits for ever.
#include <unistd.h>

#include <cstdio>

#include "host_pid.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: write_pid_then_hang <file>\n", stderr);
        return 64;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr || std::fprintf(out, "%d\n", static_cast<int>(support::host_pid())) < 0 ||
        std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    for (;;) {
        pause();
    }
}
