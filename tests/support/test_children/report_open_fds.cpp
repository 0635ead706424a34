// Prints the numbers of its open descriptors above 2, each followed by a newline, then "end"
// on a line of its own: a reader tells an output that was lost from one with no descriptor.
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
    std::printf("end\n");
    return 0;
}
