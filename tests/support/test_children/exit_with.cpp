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
        // No reset of the disposition or the mask here: the runner must hand them over at their
        // defaults, so an ignored or blocked signal shows as exit code 65.
        raise(number);
        return 65;
    }
    return number;
}
