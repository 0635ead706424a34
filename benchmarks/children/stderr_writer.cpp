// Writes the number of bytes named by its one argument to standard error, in 1 MiB writes, and
// exits 0. The capture benchmarks read it to measure how fast a runner takes in a large output.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: stderr_writer <bytes>\n", stdout);
        return 2;
    }
    const std::string_view text(argv[1]);
    std::size_t total = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), total).ec != std::errc{}) {
        std::fputs("stderr_writer: <bytes> must be a whole number\n", stdout);
        return 2;
    }
    const std::vector<char> block(std::size_t{1} << 20, 'x');
    std::size_t left = total;
    while (left > 0) {
        const std::size_t want = left < block.size() ? left : block.size();
        const ssize_t wrote = ::write(STDERR_FILENO, block.data(), want);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("stderr_writer: write");
            return 1;
        }
        left -= static_cast<std::size_t>(wrote);
    }
    return 0;
}
