#pragma once

#include <memory>
#include <string>

#include "native_file.hpp"

namespace support {

/// One entry of a directory as a listing gives it.
struct DirectoryEntry {
    /// What the listing says the entry is, where it says so (a link: a symbolic link, on
    /// Windows any reparse point); a caller looks again before it acts on it, since the entry
    /// may have changed since.
    enum class Kind : unsigned char { unknown, directory, link, other };

    /// The entry's name, UTF-8 on Windows.
    std::string name;
    Kind kind = Kind::unknown;
};

/// A directory read entry by entry, owning its open handle from the start: the handle is closed
/// with the stream, or at once when no stream can be made of it.
class DirectoryStream {
  public:
    /// Takes `directory`, a directory opened for reading (on Windows, with FILE_LIST_DIRECTORY).
    /// When no stream can be made of it, `valid()` is false and `error()` says why.
    explicit DirectoryStream(UniqueFile directory);
    DirectoryStream(DirectoryStream&&) noexcept;
    DirectoryStream& operator=(DirectoryStream&&) noexcept;
    ~DirectoryStream();

    [[nodiscard]] bool valid() const noexcept { return m_state != nullptr; }

    /// The next entry ("." and ".." included where the platform lists them), or nullptr at the
    /// end of the directory or when reading it failed; `error()` tells the two apart. The entry
    /// lasts until the next call.
    const DirectoryEntry* next();

    /// The errno (on Windows, the GetLastError() value) of the failure that ended the stream
    /// (making it or reading it), 0 when it ended at the end of the directory.
    [[nodiscard]] int error() const noexcept { return m_error; }

    /// The stream's own handle, for calls relative to the directory.
    [[nodiscard]] NativeFile fd() const;

  private:
    struct State;
    std::unique_ptr<State> m_state;
    DirectoryEntry m_entry;
    int m_error = 0;
};

}  // namespace support
