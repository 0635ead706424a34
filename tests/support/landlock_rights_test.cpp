// The rights a write confinement handles for each Landlock ABI: what an older kernel knows of
// is all it is given (it refuses a rule set naming a right it does not know), and what a newer
// one adds to writing is handled as soon as the kernel offers it.

#include <gtest/gtest.h>
#include <linux/landlock.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "write_confinement.hpp"

namespace support {
namespace {

// Newer than Debian 12's kernel headers, with the kernel's own values.
constexpr std::uint64_t k_refer = 1ULL << 13;
constexpr std::uint64_t k_truncate = 1ULL << 14;

constexpr std::uint64_t k_abi_1 = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                  LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                                  LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                                  LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                                  LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;

struct RightsRow {
    int abi;
    std::uint64_t handled;
};

void PrintTo(const RightsRow& row, std::ostream* out) {
    *out << "ABI " << row.abi;
}

class LandlockWriteRights : public ::testing::TestWithParam<RightsRow> {};

TEST_P(LandlockWriteRights, AreEveryWriteRightTheAbiKnows) {
    const RightsRow& row = GetParam();
    EXPECT_EQ(landlock_write_rights(row.abi), row.handled) << "ABI " << row.abi;
    // Reading and executing stay free everywhere.
    EXPECT_EQ(
        landlock_write_rights(row.abi) & (LANDLOCK_ACCESS_FS_READ_FILE |
                                          LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_EXECUTE),
        0U);
}

// ABI 4 (the network), 5 (device ioctls) and 6 (scopes) add no right that writes a file.
INSTANTIATE_TEST_SUITE_P(Abis, LandlockWriteRights,
                         ::testing::Values(RightsRow{1, k_abi_1}, RightsRow{2, k_abi_1 | k_refer},
                                           RightsRow{3, k_abi_1 | k_refer | k_truncate},
                                           RightsRow{4, k_abi_1 | k_refer | k_truncate},
                                           RightsRow{6, k_abi_1 | k_refer | k_truncate}),
                         [](const ::testing::TestParamInfo<RightsRow>& row) {
                             return "Abi" + std::to_string(row.param.abi);
                         });

}  // namespace
}  // namespace support
