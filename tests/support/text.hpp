#pragma once

#include <string>
#include <string_view>

namespace support {

/// The system's text for an error number (strerror's, without its thread-safety worries).
std::string error_text(int error);

/// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD (one replacement per
/// maximal invalid subpart, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);

/// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// `text` safe to print on a terminal and to put into a report: the characters a terminal may take
/// for a command or a report cannot hold (the C0 controls but newline and tab, DEL, the C1
/// controls U+0080..U+009F, and the non-characters U+FFFE and U+FFFF) are written as escapes of
/// the form \u{1b}: lower-case hex, no leading zeros. Everything else, bytes that are not UTF-8
/// included, stays as it is; a text without such characters comes back byte for byte.
std::string terminal_safe(std::string_view text);

/// `text` in double quotes on one line, as a path is named in a report: double quotes and
/// backslashes backslash-escaped, newline and tab as \n and \t, the rest as terminal_safe()
/// writes it.
std::string quoted_single_line(std::string_view text);

}  // namespace support
