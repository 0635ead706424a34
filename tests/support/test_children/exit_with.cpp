// Ends as told: "exit <code>" exits with that code, "signal <number>" is killed by that signal.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: exit_with exit|signal <number>\n", stderr);
        return 64;
    }
    const int number = std::atoi(argv[2]);
    if (std::strcmp(argv[1], "signal") == 0) {
        signal(number, SIG_DFL);
        raise(number);
        return 65;  // not reached for a signal whose default action ends the process
    }
    return number;
}
