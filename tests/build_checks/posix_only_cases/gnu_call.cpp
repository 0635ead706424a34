// A call that Linux has and POSIX.1-2008 has not.
#include <poll.h>
#include <signal.h>

int wait_once(pollfd* fds, nfds_t count, const timespec* timeout) {
    return ::ppoll(fds, count, timeout, nullptr);
}
