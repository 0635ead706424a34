// Forks until fork fails or <most> children are made, each child forking once more so that the
// processes multiply, and every one of them waiting to be killed; then prints "forked <N>" and
// "error <name of the errno>" ("error none" when it stopped at <most>) and waits too, so that
// the run ends at its time limit with every process still there. <most> keeps the test whole
// where nothing else bounds the processes.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void wait_to_be_killed() {
    for (;;) {
        ::pause();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: fork_until_refused <most>\n", stderr);
        return 64;
    }
    const long most = std::strtol(argv[1], nullptr, 10);
    long forked = 0;
    int error = 0;
    while (forked < most) {
        const pid_t child = ::fork();
        if (child < 0) {
            error = errno;
            break;
        }
        if (child == 0) {
            // A refused fork here is what the test is after; the parent's count shows it.
            if (::fork() >= 0) {
                wait_to_be_killed();
            }
            wait_to_be_killed();
        }
        ++forked;
    }
    const char* name = error == 0 ? "none" : ::strerrorname_np(error);
    std::printf("forked %ld\nerror %s\n", forked, name != nullptr ? name : "unknown");
    std::fflush(stdout);
    wait_to_be_killed();
}
