/*
 * Derives a drop's file name and path from agent and kind, and identifies a loaded drop by a text
 * key or a field-by-field comparison.
 */
#include "drop_file.hpp"

#include <fmt/format.h>

#include "path_bytes.hpp"

namespace vesk {

std::string_view drop_kind_name(DropKind kind) {
    switch (kind) {
        case DropKind::commune:
            return "commune";
        case DropKind::signoff:
            return "signoff";
    }
    return "unknown";
}

std::string drop_file_name(const AgentName& agent, DropKind kind) {
    return fmt::format("{}-{}.md", agent.str(), drop_kind_name(kind));
}

std::filesystem::path drop_file_path(const std::filesystem::path& work_dir, const AgentName& agent,
                                     DropKind kind) {
    return work_dir / ".claude" / drop_file_name(agent, kind);
}

std::uint64_t fnv1a_64(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        // Without the cast, a byte from 0x80 up would sign-extend where char is signed and flip
        // the hash's upper 56 bits.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string DropFile::dedupe_key() const {
    // The last three fields hold no newline, so a path containing one still leaves the key
    // unambiguous.
    return fmt::format("{}\n{}\n{}\n{:016x}", path_bytes(path), modified.time_since_epoch().count(),
                       body.size(), fnv1a_64(body));
}

bool DropFile::same_drop_as(const DropFile& other) const {
    // Unlike dedupe_key, this tells an identical copy under another inode apart.
    return path == other.path && device == other.device && inode == other.inode &&
           modified == other.modified && body == other.body;
}

}  // namespace vesk
