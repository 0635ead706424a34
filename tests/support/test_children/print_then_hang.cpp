// Writes argv[1] to standard output and argv[2] to standard error, then waits for ever.
#include <unistd.h>

#include <cstring>

#include "portable_child.hpp"

namespace {
void write_all(int fd, const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t put = write(fd, text, left);
        if (put <= 0) {
            return;
        }
        text += put;
        left -= static_cast<std::size_t>(put);
    }
}
}  // namespace

int main(int argc, char** argv) {
    child::binary_outputs();
    write_all(STDOUT_FILENO, argc > 1 ? argv[1] : "");
    write_all(STDERR_FILENO, argc > 2 ? argv[2] : "");
    child::wait_for_ever();
}
