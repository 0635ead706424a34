#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_name.hpp"
#include "file_time.hpp"

namespace vesk {

/// The two kinds of drop file an agent can receive.
enum class DropKind { commune, signoff };

/// Largest drop file accepted, in bytes.
inline constexpr std::size_t k_max_drop_bytes = 1024 * 1024;

/// "commune" or "signoff".
std::string_view drop_kind_name(DropKind kind);

/// "<agent>-<kind>.md", the drop's file name inside a .claude directory.
std::string drop_file_name(const AgentName& agent, DropKind kind);

/// The drop's path: <work_dir>/.claude/<agent>-<kind>.md.
std::filesystem::path drop_file_path(const std::filesystem::path& work_dir, const AgentName& agent,
                                     DropKind kind);

/// One drop file as read from disk.
struct DropFile {
    DropKind kind;
    std::filesystem::path path;
    FileTime modified;         ///< the file's modification time when it was read
    std::string body;          ///< the file's bytes, unchanged
    std::uint64_t device = 0;  ///< st_dev; on Windows the volume's serial number
    std::uint64_t inode = 0;   ///< st_ino; on Windows the file's index on its volume

    /// Identifies this exact drop (path, modification time, size and content), so that the same
    /// drop is recorded once however often it is seen.
    [[nodiscard]] std::string dedupe_key() const;

    /// Whether `other` is the same file with the same modification time and content.
    [[nodiscard]] bool same_drop_as(const DropFile& other) const;
};

/// 64-bit FNV-1a of `bytes`: cheap, stable across builds, and enough to tell two versions of one
/// drop apart when path and modification time already agree.
std::uint64_t fnv1a_64(std::string_view bytes);

/// Reads the drop at `path`, never following a symlink and never changing the file (one file per
/// platform: drop_file_read_posix.cpp, drop_file_read_windows.cpp).
/// Returns nullopt when nothing exists there. Throws InputError when the entry is a symlink, not
/// a regular file, or larger than k_max_drop_bytes, and std::system_error when reading fails.
std::optional<DropFile> read_drop_file(const std::filesystem::path& path, DropKind kind);

}  // namespace vesk
