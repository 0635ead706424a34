#include "live_context_check.hpp"

#include <stdexcept>

#include "live_context_append.hpp"
#include "test_support.hpp"

namespace vesk::testing {

std::optional<CopiesAndTail> split_into_copies(std::string_view file, std::string_view text) {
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
    return parse_intent_record(read_file(record));
}

}  // namespace vesk::testing
