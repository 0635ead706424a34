// A header that is not POSIX's, whose declarations compile in every mode.
#include <sys/ioctl.h>

int pending(int fd) {
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 ? count : 0;
}
