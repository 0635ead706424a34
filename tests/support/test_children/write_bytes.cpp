// Writes <count> bytes of a fixed pattern to "out", "err" or "both" streams, in 64 KiB pieces
// that alternate between the streams for "both". Byte i of a stream is (i * 7 + i / 251) % 256.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "portable_child.hpp"

namespace {
bool write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = write(fd, data, size);
        if (put <= 0) {
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    child::binary_outputs();
    if (argc != 3) {
        std::fputs("usage: write_bytes out|err|both <count>\n", stderr);
        return 64;
    }
    const bool to_out = std::strcmp(argv[1], "err") != 0;
    const bool to_err = std::strcmp(argv[1], "out") != 0;
    const std::size_t count = std::strtoull(argv[2], nullptr, 10);
    constexpr std::size_t k_piece = 64 * 1024;
    std::vector<unsigned char> piece(k_piece);
    for (std::size_t done = 0; done < count; done += k_piece) {
        const std::size_t size = count - done < k_piece ? count - done : k_piece;
        for (std::size_t i = 0; i < size; ++i) {
            const std::size_t at = done + i;
            piece[i] = static_cast<unsigned char>((at * 7 + at / 251) % 256);
        }
        if ((to_out && !write_all(STDOUT_FILENO, piece.data(), size)) ||
            (to_err && !write_all(STDERR_FILENO, piece.data(), size))) {
            return 1;
        }
    }
    return 0;
}
