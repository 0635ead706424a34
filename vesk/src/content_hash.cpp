/*
 * Computes a 64-bit hash of a byte sequence that may arrive in pieces. update mixes whole
 * eight-byte words into the state and keeps the leftover bytes for the next call, so the result
 * depends on the bytes and not on how they were split.
 */
#include "content_hash.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vesk {
namespace {

constexpr std::uint64_t k_multiplier = 0x9e3779b97f4a7c15ULL;

/// The eight bytes from `bytes` as a little-endian number, so that the hash is the same on
/// every machine.
std::uint64_t little_endian_word(const unsigned char* bytes) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes, sizeof word);
        return word;
    } else {
        std::uint64_t word = 0;
        for (int i = 7; i >= 0; --i) {
            word = (word << 8) | bytes[i];
        }
        return word;
    }
}

// Multiplication carries changes only towards higher bits, so the shifts between the steps bring
// them back down.
std::uint64_t finish(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

}  // namespace

void ContentHash::mix_word(std::uint64_t word) noexcept {
    m_state = (m_state ^ word) * k_multiplier;
    m_state ^= m_state >> 29;
}

void ContentHash::update(std::string_view bytes) noexcept {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    m_length += size;
    // Leftovers go first to keep the word boundaries: after pieces of 5 and 6 bytes, 3 complete
    // the first word and 3 remain.
    if (m_partial_size > 0) {
        const std::size_t take = std::min(size, sizeof m_partial - m_partial_size);
        std::memcpy(m_partial + m_partial_size, data, take);
        m_partial_size += take;
        data += take;
        size -= take;
        if (m_partial_size < sizeof m_partial) {
            return;
        }
        mix_word(little_endian_word(m_partial));
        m_partial_size = 0;
    }
    for (; size >= 8; data += 8, size -= 8) {
        mix_word(little_endian_word(data));
    }
    // Fewer than eight bytes are left at this point.
    std::memcpy(m_partial, data, size);
    m_partial_size = size;
}

std::uint64_t ContentHash::value() const noexcept {
    // The tail is padded with zeros and the length mixed in, so that "a" and "a\0" differ.
    unsigned char tail[8] = {};
    std::memcpy(tail, m_partial, m_partial_size);
    // Finishing works on a copy, so more bytes can be added after a value has been read.
    ContentHash last = *this;
    if (m_partial_size > 0) {
        last.mix_word(little_endian_word(tail));
    }
    last.mix_word(m_length);
    return finish(last.m_state);
}

std::uint64_t content_hash(std::string_view bytes) noexcept {
    ContentHash hash;
    hash.update(bytes);
    return hash.value();
}

}  // namespace vesk
