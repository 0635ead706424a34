// Tries to leave the process group it was started in for that of a child it starts in a group
// of its own; prints "pid <pid>" once it has, or "refused <errno name>" and exits 1 when the
// kernel refuses (a session leader cannot change its group). Once in the other group it waits for
// ever: a child that a runner could no longer reach by killing its own group.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host_pid.hpp"

int main() {
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        static_cast<void>(setpgid(0, 0));  // whichever call comes first makes the group
        for (;;) {
            pause();
        }
    }
    if (setpgid(child, child) != 0) {
        std::perror("setpgid");
        kill(child, SIGKILL);
        return 2;
    }
    if (setpgid(0, child) != 0) {
        const int error = errno;
        kill(child, SIGKILL);
        std::printf("refused %s\n", strerrorname_np(error));
        return 1;
    }
    std::printf("pid %d\n", static_cast<int>(support::host_pid()));
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}
