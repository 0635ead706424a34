#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "live_resources.hpp"
#include "temp_dir.hpp"

namespace support {

TempDir TempDir::create(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    // Registered while still locked, so an interrupt never finds it made but unregistered.
    const live_resources::Lock held = live_resources::lock();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot create temporary directory '" + pattern + "'");
    }
    std::filesystem::path dir(std::move(pattern));
    live_resources::add_temp_dir(held, dir);
    return TempDir(std::move(dir));
}

TempDir::TempDir(TempDir&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

TempDir::~TempDir() {
    remove();
}

void TempDir::remove() noexcept {
    if (m_path.empty()) {
        return;
    }
    std::error_code ignored;
    // The directory is a throwaway under the system's temporary directory: if something in it
    // cannot be removed (a file a stray process still writes), leaving it behind harms no result,
    // and a destructor must not throw.
    std::filesystem::remove_all(m_path, ignored);
    live_resources::remove_temp_dir(m_path);
    m_path.clear();
}

}  // namespace support
