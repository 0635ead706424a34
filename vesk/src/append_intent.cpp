#include "append_intent.hpp"

#include <fmt/format.h>

#include <charconv>

#include "content_hash.hpp"

namespace vesk {
namespace {

constexpr std::string_view k_set_prefix = "vesk-append-intent before=";
constexpr std::string_view k_none = "vesk-append-intent none";
constexpr std::string_view k_check_field = " check=";

/// `line` (without its line end) padded with spaces and ended by a line end, to the fixed
/// length.
std::string fixed_width(std::string line) {
    line.resize(k_intent_record_bytes - 1, ' ');
    line.push_back('\n');
    return line;
}

/// Parses the decimal or hexadecimal number that makes up the whole of `text`.
std::optional<std::uint64_t> whole_number(std::string_view text, int base) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || ec != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

/// Cuts `text` at the first `separator`: the part before it, and the rest after it.
std::optional<std::pair<std::string_view, std::string_view>> split_at(std::string_view text,
                                                                      std::string_view separator) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair(text.substr(0, at), text.substr(at + separator.size()));
}

}  // namespace

std::string intent_record(const AppendIntent& intent) {
    const std::string fields = fmt::format("{}{} size={} hash={:016x}", k_set_prefix, intent.before,
                                           intent.size, intent.hash);
    return fixed_width(fmt::format("{}{}{:016x}", fields, k_check_field, content_hash(fields)));
}

std::string no_intent_record() {
    return fixed_width(std::string(k_none));
}

std::optional<AppendIntent> parse_intent_record(std::string_view record) {
    if (record.size() != k_intent_record_bytes || record.back() != '\n') {
        return std::nullopt;
    }
    std::string_view line = record.substr(0, record.size() - 1);
    line = line.substr(0, line.find_last_not_of(' ') + 1);
    if (!line.starts_with(k_set_prefix)) {
        return std::nullopt;  // the "none" record, or not a record at all
    }
    const auto fields_and_check = split_at(line, k_check_field);
    if (!fields_and_check) {
        return std::nullopt;
    }
    const auto [fields, check_text] = *fields_and_check;
    const auto check = whole_number(check_text, 16);
    if (!check || check_text.size() != 16 || *check != content_hash(fields)) {
        return std::nullopt;
    }
    const auto before_rest = split_at(fields.substr(k_set_prefix.size()), " size=");
    if (!before_rest) {
        return std::nullopt;
    }
    const auto size_hash = split_at(before_rest->second, " hash=");
    if (!size_hash) {
        return std::nullopt;
    }
    const auto before = whole_number(before_rest->first, 10);
    const auto size = whole_number(size_hash->first, 10);
    const auto hash = whole_number(size_hash->second, 16);
    if (!before || !size || !hash) {
        return std::nullopt;
    }
    return AppendIntent{*before, *size, *hash};
}

}  // namespace vesk
