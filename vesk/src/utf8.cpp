#include "utf8.hpp"

#include <cstddef>

namespace vesk {
namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

/// Length of the valid sequence starting at `pos`, or 0 when the bytes there are invalid; in that
/// case `maximal_subpart` receives how many bytes form the maximal invalid prefix (at least 1).
std::size_t valid_sequence_length(std::string_view s, std::size_t pos,
                                  std::size_t& maximal_subpart) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const unsigned char lead = byte(0);
    maximal_subpart = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // The allowed range of the second byte depends on the lead; it rules out overlong forms,
    // surrogates and values beyond U+10FFFF (Unicode Table 3-7).
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            second_low = 0xA0;
        } else if (lead == 0xED) {
            second_high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            second_low = 0x90;
        } else if (lead == 0xF4) {
            second_high = 0x8F;
        }
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= s.size()) {
            return 0;
        }
        const unsigned char c = byte(i);
        const unsigned char low = i == 1 ? second_low : 0x80;
        const unsigned char high = i == 1 ? second_high : 0xBF;
        if (c < low || c > high) {
            return 0;
        }
        maximal_subpart = i + 1;
    }
    return length;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t subpart = 1;
        const std::size_t length = valid_sequence_length(bytes, pos, subpart);
        if (length == 0) {
            out += k_replacement;
            pos += subpart;
        } else {
            out.append(bytes.substr(pos, length));
            pos += length;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t subpart = 1;
        const std::size_t length = valid_sequence_length(bytes, pos, subpart);
        if (length == 0) {
            return false;
        }
        pos += length;
    }
    return true;
}

}  // namespace vesk
