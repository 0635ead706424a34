// Stands in for the suite in its reader mode, for the tests of what the suite makes of a reader's
// output: writes the bytes its query argument gives in hexadecimal to standard output, and exits
// with 0. Its output is whatever a test wants a hostile or broken reader to have written.

#include <cstdio>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    const std::string_view hex = argv[3];
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)));
    }
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() ? 0 : 1;
}
