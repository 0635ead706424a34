#include "errors.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "path_bytes.hpp"

namespace vesk {

std::string printable(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out.push_back(c);
        } else {
            out += fmt::format("\\x{:02x}", byte);
        }
    }
    return out;
}

void throw_errno(const char* call, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(),
                            fmt::format("{} {}", call, printable(path_bytes(path))));
}

}  // namespace vesk
