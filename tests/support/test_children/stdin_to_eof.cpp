// Reads standard input to its end, then prints how many bytes it got and exits 0.
#include <unistd.h>

#include <cstdio>

int main() {
    char buffer[4096];
    long total = 0;
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            std::perror("read");
            return 1;
        }
        total += got;
    }
    std::printf("%ld", total);
    return 0;
}
