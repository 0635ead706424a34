// A constant of a POSIX header that only Linux defines.
#include <fcntl.h>

int enlarge(int fd) {
    return ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}
