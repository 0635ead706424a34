// Checks that a path set in CMake reaches the program byte for byte through the build's
// generated headers, both the one encoded at configure time and the one encoded by a build step
// from a generator expression. The expected bytes are written out here by hand, independently of
// the encoding. Exit status 0 when both match, 1 otherwise, with both sides in hex.

#include <cstdio>
#include <string_view>

#include "configured_path.hpp"
#include "generated_path.hpp"

namespace {

// The part of both paths that a compile definition could not carry: space, double and single
// quotes, backslash, semicolon, `$`, a `${...}` that must not be expanded, `%`, é in UTF-8 and
// a lone 0xFF byte.
#define ODD_PART \
    "odd dir/\"quoted\" 'single' back\\slash;semi$dollar ${HOME} %percent \xc3\xa9 \xff"

constexpr std::string_view k_expected_configured = "/opt/" ODD_PART "/$<1:kept>/vesk";
constexpr std::string_view k_expected_generated = "/opt/" ODD_PART "/vesk";

void print_hex(const char* label, std::string_view text) {
    std::printf("  %s (%zu bytes):", label, text.size());
    for (const char c : text) {
        std::printf(" %02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    }
    std::printf("\n");
}

bool check(const char* what, std::string_view got, std::string_view expected) {
    if (got == expected) {
        std::printf("%s: %zu bytes as expected\n", what, got.size());
        return true;
    }
    std::printf("%s differs from the path set in CMake:\n", what);
    print_hex("expected", expected);
    print_hex("got     ", got);
    return false;
}

}  // namespace

int main() {
    const bool configured_ok = check("CONFIGURED_PATH", CONFIGURED_PATH, k_expected_configured);
    const bool generated_ok = check("GENERATED_PATH", GENERATED_PATH, k_expected_generated);
    return configured_ok && generated_ok ? 0 : 1;
}
