// POSIX calls, constants and headers beside libstdc++'s, whose own headers report errors in
// strict POSIX mode: none of them is this file's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "posix_only.hpp"

int wait_once(pollfd* fds, nfds_t count, int timeout_ms) {
    return ::poll(fds, count, timeout_ms);
}

int make_pipe(int (&fds)[2]) {
    if (::pipe(fds) != 0) {
        return errno;
    }
    return ::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 ? 0 : errno;
}

std::vector<int> ending_signals() {
    std::vector<int> signals{SIGTERM, SIGXCPU, SIGSYS, SIGPOLL};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        signals.push_back(sig);
    }
    return signals;
}

std::string locked_copy(std::mutex& mutex, const std::string& text) {
    const std::lock_guard<std::mutex> held(mutex);
    return text;
}
