#include "content_hash.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {
namespace {

// The same bytes fed in two pieces, split anywhere (inside a word or at its edge), hash as one.
TEST(ContentHash, TheSplitDoesNotMatter) {
    std::string text;
    for (int i = 0; i < 37; ++i) {
        text.push_back(static_cast<char>(i * 37 + 11));
    }
    const std::uint64_t whole = content_hash(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        for (std::size_t second = cut; second <= text.size(); ++second) {
            ContentHash pieces;
            pieces.update(std::string_view(text).substr(0, cut));
            pieces.update(std::string_view(text).substr(cut, second - cut));
            pieces.update(std::string_view(text).substr(second));
            ASSERT_EQ(pieces.value(), whole) << "cuts at " << cut << " and " << second;
        }
    }
}

// What it is for: telling the bytes an append wrote from a cut-short or different tail.
TEST(ContentHash, TellsApartPrefixesPaddingAndSingleByteChanges) {
    const std::string text = "## Pending Commune (written 2026-12-20T04:37:37Z)\n\nbody\n\n";
    std::set<std::uint64_t> seen;
    for (std::size_t length = 0; length <= text.size(); ++length) {
        EXPECT_TRUE(seen.insert(content_hash(text.substr(0, length))).second) << length;
    }
    EXPECT_TRUE(seen.insert(content_hash(text + std::string(1, '\0'))).second);
    EXPECT_TRUE(seen.insert(content_hash(text + std::string(8, '\0'))).second);
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::string changed = text;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_TRUE(seen.insert(content_hash(changed)).second) << at;
    }
}

// The hash is part of the intent record on disk, which a later vesk reads: its values are fixed,
// on every machine. The lengths cover an empty tail, a part word, one whole word and more.
TEST(ContentHash, ValuesAreFixed) {
    const std::vector<std::pair<std::string_view, std::uint64_t>> fixed{
        {"", 0x3bfdce42149f9aefULL},
        {"a", 0x6f56f7777dcb5af3ULL},
        {"abcdefg", 0x3ae3fd215265b47bULL},
        {"abcdefgh", 0x206445e102a8f77cULL},
        {"abcdefghi", 0xd1467f1ccd623b88ULL},
        {"0123456789abcdef", 0xce9ac13ba995f3c2ULL},
        {"0123456789abcdefg", 0x1714d6068596d8a1ULL},
    };
    for (const auto& [bytes, value] : fixed) {
        EXPECT_EQ(content_hash(bytes), value) << "\"" << bytes << "\"";
    }
}

}  // namespace
}  // namespace vesk
