#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

/// What an append is about to do to a file: written and synced to the intent record before the
/// first byte of the append, so that whoever finds it after a crash knows where the file ended
/// before, and which bytes a finished append left after that point.
struct AppendIntent {
    std::uint64_t before = 0;  ///< the file's length before the append
    std::uint64_t size = 0;    ///< how many bytes the append adds
    std::uint64_t hash = 0;    ///< content_hash of those bytes

    friend bool operator==(const AppendIntent&, const AppendIntent&) = default;
};

/// Every intent record has this length, the "no append under way" record included, so that
/// setting and clearing overwrite the same bytes and never need more space on the disk.
inline constexpr std::size_t k_intent_record_bytes = 128;

/// The record of `intent`: one line of text, k_intent_record_bytes long, that ends with a check
/// over the rest.
std::string intent_record(const AppendIntent& intent);

/// The record that says no append is under way.
std::string no_intent_record();

/// The intent in `record`, or nullopt when it says no append is under way or is not a whole,
/// intact record (cut short, torn by a power cut while it was being rewritten, or edited).
/// Taking such a record for "none" is safe: the record is synced before an append writes any
/// byte, so a record that never became whole belongs to an append that never began. Pure
/// function.
std::optional<AppendIntent> parse_intent_record(std::string_view record);

}  // namespace vesk
