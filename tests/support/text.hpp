#pragma once

#include <string>
#include <string_view>

namespace support {

/// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD (one replacement per
/// maximal invalid subpart, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);

/// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace support
