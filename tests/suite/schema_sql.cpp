#include "schema_sql.hpp"

#include <cstddef>

namespace suite {

namespace {

/// The blanks of SQLite's tokenizer.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

/// Whether `c` may stand in a bare word: ASCII letters, digits, `_`, `$`, and every byte of a
/// character past ASCII, as SQLite's tokenizer takes them.
bool is_word_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || c == '_' || c == '$' || byte >= 0x80;
}

/// `sql` past its leading blanks and comments (`--` to the end of the line, `/* */`, which a
/// missing end closes at the end of the text).
std::string_view past_blanks(std::string_view sql) {
    for (;;) {
        if (!sql.empty() && is_blank(sql.front())) {
            sql.remove_prefix(1);
        } else if (sql.starts_with("--")) {
            const std::size_t end = sql.find('\n');
            sql.remove_prefix(end == std::string_view::npos ? sql.size() : end + 1);
        } else if (sql.starts_with("/*")) {
            const std::size_t end = sql.find("*/", 2);
            sql.remove_prefix(end == std::string_view::npos ? sql.size() : end + 2);
        } else {
            return sql;
        }
    }
}

/// Whether `sql`, past its blanks and comments, starts with the bare word `keyword` (lower case),
/// in any case; if so, `sql` is left past it.
bool take_keyword(std::string_view& sql, std::string_view keyword) {
    const std::string_view rest = past_blanks(sql);
    if (rest.size() < keyword.size() ||
        (rest.size() > keyword.size() && is_word_byte(rest[keyword.size()]))) {
        return false;
    }
    for (std::size_t i = 0; i < keyword.size(); ++i) {
        const char c = rest[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != keyword[i]) {
            return false;
        }
    }
    sql = rest.substr(keyword.size());
    return true;
}

}  // namespace

bool declares_virtual_table(std::string_view sql) {
    return take_keyword(sql, "create") && take_keyword(sql, "virtual");
}

}  // namespace suite
