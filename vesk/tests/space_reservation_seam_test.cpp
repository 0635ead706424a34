// Reserving space through its seam: whatever the file system can reserve, the file keeps its
// length and its bytes, wherever the reserved range lies.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "context_file.hpp"
#include "scratch_files.hpp"
#include "space_reservation.hpp"

namespace vesk {
namespace {

struct ReservationRow {
    const char* name;
    std::string content;
    FileOffset offset;
    std::size_t length;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its
// contents.
[[maybe_unused]] void PrintTo(const ReservationRow& row, std::ostream* out) {
    *out << row.name;
}

class ReservationKeeps : public ::testing::TestWithParam<ReservationRow> {};

TEST_P(ReservationKeeps, TheLengthAndTheBytes) {
    const ReservationRow& row = GetParam();
    const testing::TempDir dir;
    const auto path = dir.path() / "live_context.md";
    testing::write_file(path, row.content);
    {
        // The file was written just above, so the result is dereferenced without a check for a
        // missing file.
        ContextFile file = *ContextFile::open(path, "live context", ContextFile::Writes::appended,
                                              ContextFile::WhenMissing::skip);
        reserve_space(file.native(), row.offset, row.length, path);
        // Reserving must not extend the file: for after_the_end, 64 KiB reserved from offset 8
        // still leaves a length of 8.
        EXPECT_EQ(file.length(), row.content.size());
    }
    // Read back once the ContextFile's scope has ended.
    EXPECT_EQ(testing::read_file(path), row.content);
}

// "earlier\n" is 8 bytes, so offset 8 starts right at its end, while 4096 leaves a gap of 4088
// bytes. The other rows cover a range within existing data, a zero length and an empty file.
INSTANTIATE_TEST_SUITE_P(
    Table, ReservationKeeps,
    ::testing::Values(ReservationRow{"after_the_end", "earlier\n", 8, 64 * 1024},
                      ReservationRow{"inside_the_file", std::string(20000, 'e'), 0, 16},
                      ReservationRow{"past_a_gap", "earlier\n", 4096, 100},
                      ReservationRow{"nothing", "earlier\n", 8, 0},
                      ReservationRow{"in_an_empty_file", "", 0, 4096}),
    [](const ::testing::TestParamInfo<ReservationRow>& row) {
        // Becomes part of the test's name, so row names keep to letters, digits and underscores.
        return std::string(row.param.name);
    });

}  // namespace
}  // namespace vesk
