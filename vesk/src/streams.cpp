/*
 * Sends bytes or a line to a C stream and flushes at once, turning a short write or a failed flush
 * into std::system_error.
 */
#include "streams.hpp"

#include <cerrno>
#include <string>
#include <system_error>

namespace vesk {

void write_bytes(std::FILE* stream, std::string_view bytes) {
    // Empty input skips fwrite, as its data() may be null, but still flushes.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size()) {
        throw std::system_error(errno, std::generic_category(), "write output");
    }
    if (std::fflush(stream) != 0) {
        throw std::system_error(errno, std::generic_category(), "flush output");
    }
}

void write_line(std::FILE* stream, std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    write_bytes(stream, text);
}

}  // namespace vesk
