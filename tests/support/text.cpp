#include "text.hpp"

#include <cstddef>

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

}  // namespace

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
