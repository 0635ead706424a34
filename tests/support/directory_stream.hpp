#pragma once

#include <dirent.h>

#include <memory>

#include "unique_fd.hpp"

namespace support {

/// A directory read entry by entry through readdir, owning its descriptor from the start: the
/// descriptor is closed with the stream, or at once when no stream can be made of it.
class DirectoryStream {
  public:
    /// Takes `directory`, a descriptor of a directory opened for reading. When no stream can be
    /// made of it, `valid()` is false and `error()` says why.
    explicit DirectoryStream(UniqueFd directory);

    [[nodiscard]] bool valid() const noexcept { return m_dir != nullptr; }

    /// The next entry ("." and ".." included), or nullptr at the end of the directory or when
    /// reading it failed; `error()` tells the two apart.
    const dirent* next();

    /// The errno of the failure that ended the stream (making it or reading it), 0 when it ended
    /// at the end of the directory.
    [[nodiscard]] int error() const noexcept { return m_error; }

    /// The stream's own descriptor, for calls relative to the directory.
    [[nodiscard]] int fd() const;

  private:
    struct Closer {
        void operator()(DIR* dir) const;
    };
    std::unique_ptr<DIR, Closer> m_dir;
    int m_error = 0;
};

}  // namespace support
