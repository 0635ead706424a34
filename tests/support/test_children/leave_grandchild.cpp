// Starts a grandchild that keeps standard output and error open and waits for ever, prints
// "grandchild <pid>\n" once the grandchild is running, and exits 0. With "--setsid" the
// grandchild first leaves the process group for a session of its own, as a daemon does.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host_pid.hpp"

int main(int argc, char** argv) {
    const bool leave_group = argc > 1 && std::strcmp(argv[1], "--setsid") == 0;
    int ready[2];
    if (pipe(ready) != 0) {
        std::perror("pipe");
        return 1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        if (leave_group && setsid() < 0) {
            _exit(2);
        }
        static const char k_line[] = "grandchild running\n";
        if (write(STDOUT_FILENO, k_line, sizeof k_line - 1) < 0) {
            _exit(3);
        }
        // Its id as the tests see it: fork() gives the id in the child's PID namespace.
        const pid_t seen = support::host_pid();
        close(ready[0]);
        if (write(ready[1], &seen, sizeof seen) != sizeof seen) {
            _exit(4);
        }
        close(ready[1]);  // tells the parent it is running, holding the pipes
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    pid_t seen = -1;
    // Comes once the grandchild has written its line.
    if (read(ready[0], &seen, sizeof seen) != sizeof seen) {
        std::perror("read");
        return 1;
    }
    std::printf("grandchild %d\n", static_cast<int>(seen));
    return 0;
}
