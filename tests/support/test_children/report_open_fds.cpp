// Prints the numbers of its open descriptors above 2, each followed by a newline.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main() {
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536) {
        limit = 65536;
    }
    for (int fd = 3; fd < limit; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            std::printf("%d\n", fd);
        }
    }
    return 0;
}
