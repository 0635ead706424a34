#include "append_intent.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "content_hash.hpp"

namespace vesk {
namespace {

constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();

TEST(IntentRecord, RoundTripsAtFixedLengthAsOneLine) {
    for (const AppendIntent& intent : std::vector<AppendIntent>{
             {0, 0, 0}, {20063, 8609, 0x0123456789abcdefULL}, {k_max, k_max, k_max}}) {
        const std::string record = intent_record(intent);
        ASSERT_EQ(record.size(), k_intent_record_bytes) << record;
        EXPECT_EQ(record.find('\n'), record.size() - 1) << record;
        EXPECT_EQ(parse_intent_record(record), intent) << record;
    }
    EXPECT_EQ(no_intent_record().size(), k_intent_record_bytes);
    EXPECT_EQ(parse_intent_record(no_intent_record()), std::nullopt);
    EXPECT_EQ(parse_intent_record(""), std::nullopt);  // a record file just created
}

// A record that never became whole stands for an append that never began, so a cut-short or
// altered record must never be read as one that names some other length.
TEST(IntentRecord, AnythingButAWholeIntactRecordIsNone) {
    const std::string record = intent_record({4096, 1048576, 0xfeedULL});
    for (std::size_t length = 0; length < record.size(); ++length) {
        EXPECT_EQ(parse_intent_record(record.substr(0, length)), std::nullopt) << length;
    }
    EXPECT_EQ(parse_intent_record(record + "x"), std::nullopt);
    // A line end in the wrong place: one pad space fewer or more, the check still intact.
    const std::string line = record.substr(0, record.size() - 1);
    EXPECT_EQ(parse_intent_record(line.substr(0, line.size() - 1) + "\n"), std::nullopt);
    EXPECT_EQ(parse_intent_record(line + " \n"), std::nullopt);
    for (std::size_t at = 0; at + 1 < record.size(); ++at) {
        for (const char replacement : {'0', '9', ' ', 'f'}) {
            if (record[at] == replacement) {
                continue;
            }
            std::string changed = record;
            changed[at] = replacement;
            EXPECT_EQ(parse_intent_record(changed), std::nullopt)
                << "byte " << at << " set to '" << replacement << "': " << changed;
        }
    }
}

// A power cut while a record is rewritten can leave the front of the new one over the back of
// the old one (or the other way round).
TEST(IntentRecord, ATornMixOfTwoRecordsIsNone) {
    const std::vector<std::string> records = {
        intent_record({100, 200, 0x1111ULL}), intent_record({300, 200, 0x1111ULL}),
        intent_record({100, 250, 0x2222ULL}), no_intent_record()};
    for (const std::string& front : records) {
        for (const std::string& back : records) {
            for (std::size_t cut = 1; cut < k_intent_record_bytes; ++cut) {
                const std::string mixed = front.substr(0, cut) + back.substr(cut);
                if (mixed == front || mixed == back) {
                    continue;
                }
                EXPECT_EQ(parse_intent_record(mixed), std::nullopt) << mixed;
            }
        }
    }
}

/// A record of `fields` with the check written as `check_digits` hexadecimal digits: the form
/// intent_record writes, but of fields and a check that it would never write.
std::string record_of(const std::string& fields, int check_digits) {
    std::string line = fmt::format("{} check={:0{}x}", fields, content_hash(fields), check_digits);
    line.resize(k_intent_record_bytes - 1, ' ');
    return line + "\n";
}

// Intact by their checks, yet not records that vesk writes: a number that does not fit in 64
// bits, and a check of other than 16 digits.
TEST(IntentRecord, AnIntactRecordOfFieldsOutOfItsFormIsNone) {
    const std::string fields = "vesk-append-intent before=100 size=200 hash=0000000000001111";
    ASSERT_EQ(parse_intent_record(record_of(fields, 16)), (AppendIntent{100, 200, 0x1111}));
    EXPECT_EQ(parse_intent_record(record_of(fields, 17)), std::nullopt);
    // Each of the three numbers one past 2^64 - 1, the other two as they were.
    for (const char* out_of_range :
         {"vesk-append-intent before=18446744073709551616 size=200 hash=0000000000001111",
          "vesk-append-intent before=100 size=18446744073709551616 hash=0000000000001111",
          "vesk-append-intent before=100 size=200 hash=10000000000000000"}) {
        EXPECT_EQ(parse_intent_record(record_of(out_of_range, 16)), std::nullopt) << out_of_range;
    }
}

}  // namespace
}  // namespace vesk
