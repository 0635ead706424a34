// Leaves the process group it was started in for its parent's group, prints "pid <pid>" once it
// has, then waits for ever: a child that a runner can no longer reach by killing its own group.
#include <unistd.h>

#include <cstdio>

#include "host_pid.hpp"

int main() {
    if (setpgid(0, getpgid(getppid())) != 0) {
        std::perror("setpgid");
        return 1;
    }
    std::printf("pid %d\n", static_cast<int>(support::host_pid()));
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}
