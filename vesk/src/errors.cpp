/*
 * Escapes bytes and paths for one-line messages through one shared helper, and turns errno into an
 * exception.
 */
#include "errors.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "path_bytes.hpp"

namespace vesk {

namespace {

std::string printable_bytes(std::string_view bytes, bool keep_backslash) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // An escaped backslash becomes \x5c, so a literal \x0a in the input can't pass for an
        // escaped line feed.
        if (byte >= 0x20 && byte < 0x7f && (byte != '\\' || keep_backslash)) {
            out.push_back(c);
        } else {
            // Works per byte: a UTF-8 é comes out as \xc3\xa9.
            out += fmt::format("\\x{:02x}", byte);
        }
    }
    return out;
}

}  // namespace

std::string printable(std::string_view bytes) {
    return printable_bytes(bytes, false);
}

std::string printable_path(const std::filesystem::path& path) {
    return printable_bytes(path_bytes(path), std::filesystem::path::preferred_separator == '\\');
}

void throw_errno(const char* call, const std::filesystem::path& path) {
    // errno must still hold the failed call's code on entry.
    throw std::system_error(errno, std::generic_category(),
                            fmt::format("{} {}", call, printable_path(path)));
}

}  // namespace vesk
