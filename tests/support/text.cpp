#include "text.hpp"

#include <cstddef>
#include <optional>
#include <system_error>

namespace support {
namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";  // U+FFFD

/// The length of the well-formed sequence at `pos`, or, when there is none, the negated length
/// of its maximal invalid subpart (at least one byte): the longest start of a well-formed
/// sequence found there. Follows the table of well-formed byte sequences of the Unicode
/// standard, which excludes overlong forms, surrogates and code points above U+10FFFF.
std::ptrdiff_t sequence_at(std::string_view bytes, std::size_t pos) {
    const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // The range of the second byte; every later byte is 80..BF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        low = 0xA0;  // below: overlong
    } else if (lead == 0xED) {
        length = 3;
        high = 0x9F;  // above: surrogates
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        low = 0x90;  // below: overlong
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        high = 0x8F;  // above: beyond U+10FFFF
    } else {
        return -1;  // a continuation byte, C0, C1 or F5..FF: never part of a sequence
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= bytes.size()) {
            return -static_cast<std::ptrdiff_t>(i);
        }
        const unsigned char next = byte(pos + i);
        if (next < low || next > high) {
            return -static_cast<std::ptrdiff_t>(i);
        }
        low = 0x80;
        high = 0xBF;
    }
    return static_cast<std::ptrdiff_t>(length);
}

/// The offset of the first byte that does not start a well-formed sequence, or the size.
std::size_t valid_prefix_length(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // ASCII runs are the common case; skip them without the table.
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const std::ptrdiff_t length = sequence_at(bytes, pos);
        if (length < 0) {
            return pos;
        }
        pos += static_cast<std::size_t>(length);
    }
    return pos;
}

/// The code point at `pos` that terminal_safe() escapes, and the bytes it takes; none when the
/// character there is kept. Matching bytes is enough: C2 and EF never continue a sequence, and
/// C2 80..9F and EF BF BE..BF are whole, well-formed sequences wherever they stand.
struct Unsafe {
    unsigned code_point;
    std::size_t length;
};

std::optional<Unsafe> unsafe_at(std::string_view text, std::size_t pos) {
    const auto byte = [&text](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0U;
    };
    const unsigned lead = byte(pos);
    if ((lead < 0x20 && lead != '\n' && lead != '\t') || lead == 0x7F) {
        return Unsafe{lead, 1};
    }
    if (lead == 0xC2 && byte(pos + 1) >= 0x80 && byte(pos + 1) <= 0x9F) {
        return Unsafe{byte(pos + 1), 2};  // U+0080..U+009F
    }
    if (lead == 0xEF && byte(pos + 1) == 0xBF && (byte(pos + 2) == 0xBE || byte(pos + 2) == 0xBF)) {
        return Unsafe{0xFFC0 | (byte(pos + 2) & 0x3F), 3};  // U+FFFE, U+FFFF
    }
    return std::nullopt;
}

void append_escape(std::string& out, unsigned code_point) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string hex;
    do {
        hex.insert(hex.begin(), digits[code_point % 16]);
        code_point /= 16;
    } while (code_point != 0);
    out += "\\u{";
    out += hex;
    out += '}';
}

/// Appends `text` as terminal_safe() writes it.
void append_terminal_safe(std::string& out, std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (const auto unsafe = unsafe_at(text, pos)) {
            append_escape(out, unsafe->code_point);
            pos += unsafe->length;
        } else {
            out += text[pos];
            ++pos;
        }
    }
}

/// How quoted_single_line() writes `c`; empty when terminal_safe() decides.
std::string_view quoting_escape(char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\t':
            return "\\t";
        default:
            return {};
    }
}

}  // namespace

std::string terminal_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_terminal_safe(out, text);
    return out;
}

std::string quoted_single_line(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    std::size_t plain = 0;  // the start of the run not written yet
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (const std::string_view escape = quoting_escape(text[pos]); !escape.empty()) {
            append_terminal_safe(out, text.substr(plain, pos - plain));
            out += escape;
            plain = pos + 1;
        }
    }
    append_terminal_safe(out, text.substr(plain));
    out += '"';
    return out;
}

std::string error_text(int error) {
    return std::generic_category().message(error);
}

std::string lossy_utf8(std::string_view bytes) {
    std::size_t pos = valid_prefix_length(bytes);
    if (pos == bytes.size()) {
        return std::string(bytes);  // the common case: one copy, nothing replaced
    }
    std::string text;
    text.reserve(bytes.size() + 2 * k_replacement.size());
    text.append(bytes.substr(0, pos));
    while (pos < bytes.size()) {
        const std::ptrdiff_t length = sequence_at(bytes, pos);
        if (length > 0) {
            text.append(bytes.substr(pos, static_cast<std::size_t>(length)));
            pos += static_cast<std::size_t>(length);
        } else {
            text.append(k_replacement);
            pos += static_cast<std::size_t>(-length);
        }
    }
    return text;
}

bool is_valid_utf8(std::string_view bytes) {
    return valid_prefix_length(bytes) == bytes.size();
}

}  // namespace support
