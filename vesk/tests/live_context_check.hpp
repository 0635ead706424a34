#pragma once

// What the tests of torn appends look at in a live context file: how it splits into copies of
// one download's text, and what its intent record says.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "append_intent.hpp"

namespace vesk::testing {

/// A live context file seen as whole copies of one download's text and then a tail.
struct CopiesAndTail {
    std::size_t whole_copies = 0;
    std::size_t tail_bytes = 0;  ///< the length of the proper prefix of the text at the end
};

/// How `file` splits into whole copies of `text` followed by a proper prefix of it (empty when
/// the file ends with a whole copy); nullopt when it does not. `text` must not be empty.
std::optional<CopiesAndTail> split_into_copies(std::string_view file, std::string_view text);

/// The append that the intent record beside the live context file at `context` names, or
/// nullopt when it names none (or there is no record).
std::optional<AppendIntent> recorded_intent(const std::filesystem::path& context);

/// Writes the intent record that an append of `text` at `before` leaves beside the live context
/// file at `context` while it is under way: the record, then the copy of the text.
void write_intent_record(const std::filesystem::path& context, std::uint64_t before,
                         std::string_view text);

}  // namespace vesk::testing
