#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include "scratch_files.hpp"

namespace vesk::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A leftover temporary directory is harmless; never throw from a destructor.
    std::filesystem::remove_all(m_path, ec);
}

}  // namespace vesk::testing
