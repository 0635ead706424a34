#pragma once

#include <sys/types.h>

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
    FileTime modified;  ///< st_mtim of the file when it was read
    std::string body;   ///< the file's bytes, unchanged
    dev_t device = 0;
    ino_t inode = 0;

    /// Identifies this exact drop (path, modification time, size and content), so that the same
    /// drop is recorded once however often it is seen.
    [[nodiscard]] std::string dedupe_key() const;

    /// Whether `other` is the same file with the same modification time and content.
    [[nodiscard]] bool same_drop_as(const DropFile& other) const;
};

/// 64-bit FNV-1a of `bytes`: cheap, stable across builds, and enough to tell two versions of one
/// drop apart when path and modification time already agree.
std::uint64_t fnv1a_64(std::string_view bytes);

/// Reads the drop at `path`, never following a symlink and never changing the file.
/// Returns nullopt when nothing exists there. Throws InputError when the entry is a symlink, not
/// a regular file, or larger than k_max_drop_bytes, and std::system_error when reading fails.
std::optional<DropFile> read_drop_file(const std::filesystem::path& path, DropKind kind);

}  // namespace vesk
