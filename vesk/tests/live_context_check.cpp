/*
 * Reads a torn append's traces back from disk for the tests, and forges them, building and parsing
 * the record with the append code's own functions.
 */
#include "live_context_check.hpp"

#include <stdexcept>

#include "content_hash.hpp"
#include "live_context_append.hpp"
#include "scratch_files.hpp"

namespace vesk::testing {

std::optional<CopiesAndTail> split_into_copies(std::string_view file, std::string_view text) {
    // An empty text would match at each pass and remove nothing, so the loop below would never
    // end.
    if (text.empty()) {
        throw std::invalid_argument("split_into_copies needs a text");
    }
    CopiesAndTail split;
    while (file.size() >= text.size()) {
        if (!file.starts_with(text)) {
            return std::nullopt;
        }
        file.remove_prefix(text.size());
        ++split.whole_copies;
    }
    // Fewer bytes than one text remain: with "abc", the file "abcabcab" leaves "ab", a tail of 2,
    // while "abcx" fails here.
    if (!text.starts_with(file)) {
        return std::nullopt;
    }
    split.tail_bytes = file.size();
    return split;
}

std::optional<AppendIntent> recorded_intent(const std::filesystem::path& context) {
    const auto record = intent_record_path(context);
    if (!std::filesystem::exists(record)) {
        return std::nullopt;
    }
    // The record is the file's start; a copy of the text under way may follow it.
    return parse_intent_record(read_file(record).substr(0, k_intent_record_bytes));
}

void write_intent_record(const std::filesystem::path& context, std::uint64_t before,
                         std::string_view text) {
    // Size and hash come from the same text that follows the record, so the copy agrees with it.
    write_file(intent_record_path(context),
               intent_record({before, text.size(), content_hash(text)}) + std::string(text));
}

}  // namespace vesk::testing
