#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesk {

/// A 64-bit hash of a byte stream, fed in pieces of any size: the same bytes give the same value
/// however they are split. It tells whether a file region still holds the bytes an append wrote;
/// it is not meant to resist anyone choosing bytes on purpose. It takes eight bytes per step, so
/// that hashing a large append costs little beside writing it.
class ContentHash {
  public:
    void update(std::string_view bytes) noexcept;

    /// The hash of everything fed so far (the stream may go on afterwards).
    [[nodiscard]] std::uint64_t value() const noexcept;

  private:
    void mix_word(std::uint64_t word) noexcept;

    std::uint64_t m_state = 0x243f6a8885a308d3ULL;
    std::uint64_t m_length = 0;
    unsigned char m_partial[8] = {};
    std::size_t m_partial_size = 0;
};

/// ContentHash of `bytes` in one piece.
std::uint64_t content_hash(std::string_view bytes) noexcept;

}  // namespace vesk
