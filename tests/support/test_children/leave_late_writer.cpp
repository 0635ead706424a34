// Starts a grandchild that holds standard output, waits 30 ms, writes "late output\n" and ends;
// exits 0 at once itself. Its output arrives after the child has ended, within the runner's grace.
// With "stdout" or "stderr" the grandchild writes the line to that stream and closes the other
// one first, so that one stream has ended while the other still has output to come.
#include <time.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
    int target = STDOUT_FILENO;
    int other = -1;
    if (argc == 2) {
        const bool to_err = std::strcmp(argv[1], "stderr") == 0;
        target = to_err ? STDERR_FILENO : STDOUT_FILENO;
        other = to_err ? STDOUT_FILENO : STDERR_FILENO;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        return 1;
    }
    if (pid == 0) {
        if (other >= 0) {
            close(other);
        }
        const timespec pause{0, 30'000'000};
        nanosleep(&pause, nullptr);
        static const char k_line[] = "late output\n";
        return write(target, k_line, sizeof k_line - 1) < 0 ? 2 : 0;
    }
    return 0;
}
