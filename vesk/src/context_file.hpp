#pragma once

// The file operations of the whole-or-nothing append (live_context_append.cpp), one file per
// platform behind this header: context_file_posix.cpp on descriptors, context_file_windows.cpp
// on handles. The append's logic, the intent record and the judgement of a torn tail, is the
// same everywhere and lives above it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "native_file.hpp"

namespace vesk {

/// One of the two files an append writes (the live context file, or its intent record): a
/// regular file opened for reading and writing, never through a symbolic link. Move-only; closes
/// the file when destroyed. Every failure throws std::system_error naming the file.
class ContextFile {
  public:
    /// How writes that name no offset land.
    enum class Writes {
        at_offsets,  ///< only write_at
        appended,    ///< append() adds at the end of the file, wherever another writer left it
    };
    /// What open does when nothing is there.
    enum class WhenMissing { create, skip };

    /// Opens `path`; `what` names it in messages. Returns nullopt only for WhenMissing::skip and
    /// a missing file. Throws InputError when `path` is a symbolic link or not a regular file.
    static std::optional<ContextFile> open(const std::filesystem::path& path, std::string_view what,
                                           Writes writes, WhenMissing missing);

    /// Up to `size` bytes from the start of the file at `path`, read without a lock and without
    /// following a link; nullopt when nothing exists there. Any other failure gives what could
    /// be read (possibly nothing): a caller that needs certainty looks again under the lock.
    static std::optional<std::string> peek(const std::filesystem::path& path, std::size_t size);

    ContextFile(ContextFile&& other) noexcept;
    ContextFile& operator=(ContextFile&&) = delete;
    ContextFile(const ContextFile&) = delete;
    ContextFile& operator=(const ContextFile&) = delete;
    ~ContextFile();

    /// Whether this open made the file (its directory entry is not synced yet).
    [[nodiscard]] bool created() const noexcept { return m_created; }
    [[nodiscard]] NativeFile native() const noexcept { return m_file; }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }

    [[nodiscard]] std::uint64_t length() const;
    /// Reads up to `size` bytes from `offset` into `into`, going on after short reads; fewer only
    /// at the end of the file.
    std::size_t read_at(std::uint64_t offset, char* into, std::size_t size) const;
    /// Writes all of `bytes` at `offset`.
    void write_at(std::uint64_t offset, std::string_view bytes);
    /// Writes all of `bytes` at the end of the file (Writes::appended).
    void append(std::string_view bytes);
    /// Puts the file's data (and the length it needs to be read back) on stable storage.
    void sync_data();
    /// Shortens (or lengthens) the file to `length`.
    void resize(std::uint64_t length);
    /// resize, for the paths that already report another failure: false when it failed.
    bool try_resize(std::uint64_t length) noexcept;

  private:
    ContextFile(NativeFile file, std::filesystem::path path, bool created) noexcept
        : m_file(file), m_path(std::move(path)), m_created(created) {}

    NativeFile m_file;
    std::filesystem::path m_path;
    bool m_created = false;
};

}  // namespace vesk
