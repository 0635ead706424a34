// Starts a grandchild that holds standard output, waits 30 ms, writes "late output\n" and ends;
// exits 0 at once itself. Its output arrives after the child has ended, within the runner's grace.
#include <time.h>
#include <unistd.h>

int main() {
    const pid_t pid = fork();
    if (pid < 0) {
        return 1;
    }
    if (pid == 0) {
        const timespec pause{0, 30'000'000};
        nanosleep(&pause, nullptr);
        static const char k_line[] = "late output\n";
        return write(STDOUT_FILENO, k_line, sizeof k_line - 1) < 0 ? 2 : 0;
    }
    return 0;
}
