// Linux: readdir's d_type (not POSIX) tells a directory from other entries without a look.

#include <dirent.h>

#include <cerrno>

#include "directory_stream.hpp"

namespace support {

struct DirectoryStream::State {
    struct Closer {
        void operator()(DIR* stream) const {
            // A failed close of a directory opened for reading loses nothing: there is no data
            // to flush.
            static_cast<void>(::closedir(stream));
        }
    };
    std::unique_ptr<DIR, Closer> dir;
};

namespace {

DirectoryEntry::Kind kind_of(unsigned char type) {
    switch (type) {
        case DT_UNKNOWN:
            return DirectoryEntry::Kind::unknown;
        case DT_DIR:
            return DirectoryEntry::Kind::directory;
        case DT_LNK:
            return DirectoryEntry::Kind::link;
        default:
            return DirectoryEntry::Kind::other;
    }
}

}  // namespace

DirectoryStream::DirectoryStream(UniqueFile directory) {
    DIR* dir = ::fdopendir(directory.get());
    if (dir == nullptr) {
        m_error = errno;  // `directory` closes the descriptor on the way out
        return;
    }
    // The stream owns the descriptor now and closes it with itself.
    static_cast<void>(directory.release());
    m_state = std::make_unique<State>();
    m_state->dir.reset(dir);
}

DirectoryStream::DirectoryStream(DirectoryStream&&) noexcept = default;
DirectoryStream& DirectoryStream::operator=(DirectoryStream&&) noexcept = default;
DirectoryStream::~DirectoryStream() = default;

const DirectoryEntry* DirectoryStream::next() {
    if (!m_state) {
        return nullptr;
    }
    // readdir returns nullptr both at the end and on a failure; only a failure sets errno.
    errno = 0;
    const dirent* entry = ::readdir(m_state->dir.get());
    if (entry == nullptr) {
        m_error = errno;
        return nullptr;
    }
    m_entry.name = entry->d_name;
    m_entry.kind = kind_of(entry->d_type);
    return &m_entry;
}

NativeFile DirectoryStream::fd() const {
    return m_state ? ::dirfd(m_state->dir.get()) : -1;
}

}  // namespace support
