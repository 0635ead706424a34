#pragma once

#include <string>
#include <string_view>

namespace vesk {

/// `bytes` as valid UTF-8: every maximal invalid subsequence (a stray continuation byte, a
/// truncated sequence, an overlong form, a surrogate, a value above U+10FFFF) becomes one U+FFFD,
/// following the "substitution of maximal subparts" practice of the Unicode standard. Valid input
/// comes back unchanged. Pure function, safe to fuzz.
std::string lossy_utf8(std::string_view bytes);

/// Whether `bytes` is valid UTF-8 (exactly when lossy_utf8 would return it unchanged).
bool is_valid_utf8(std::string_view bytes);

}  // namespace vesk
