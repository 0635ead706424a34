#include <cerrno>

#include "directory_stream.hpp"

namespace support {

DirectoryStream::DirectoryStream(UniqueFd directory) : m_dir(::fdopendir(directory.get())) {
    if (m_dir) {
        // The stream owns the descriptor now and closes it with itself.
        static_cast<void>(directory.release());
    } else {
        m_error = errno;  // `directory` closes the descriptor on the way out
    }
}

const dirent* DirectoryStream::next() {
    if (!m_dir) {
        return nullptr;
    }
    // readdir returns nullptr both at the end and on a failure; only a failure sets errno.
    errno = 0;
    const dirent* entry = ::readdir(m_dir.get());
    if (entry == nullptr) {
        m_error = errno;
    }
    return entry;
}

int DirectoryStream::fd() const {
    return m_dir ? ::dirfd(m_dir.get()) : -1;
}

void DirectoryStream::Closer::operator()(DIR* dir) const {
    // A failed close of a directory opened for reading loses nothing: there is no data to flush.
    static_cast<void>(::closedir(dir));
}

}  // namespace support
