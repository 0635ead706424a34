// The rights a write confinement handles for each Landlock ABI: what an older kernel knows of
// is all it is given (it refuses a rule set naming a right it does not know, and a field of the
// attributes it does not know unless that field is zero), and what a newer one adds is handled as
// soon as the kernel offers it; and what each ABI leaves open, in the suite's words.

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
constexpr std::uint64_t k_ioctl_dev = 1ULL << 15;
constexpr std::uint64_t k_resolve_unix = 1ULL << 16;
constexpr std::uint64_t k_tcp = (1ULL << 0) | (1ULL << 1);     // binding and connecting
constexpr std::uint64_t k_scopes = (1ULL << 0) | (1ULL << 1);  // abstract sockets and signals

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

struct HandledRow {
    int abi;
    LandlockHandled handled;
    /// What landlock_open_channels says is left open.
    const char* open;
};

void PrintTo(const HandledRow& row, std::ostream* out) {
    *out << "ABI " << row.abi;
}

class LandlockHandledSet : public ::testing::TestWithParam<HandledRow> {};

TEST_P(LandlockHandledSet, IsWhatTheAbiKnowsAndNothingMore) {
    const HandledRow& row = GetParam();
    const LandlockHandled handled = landlock_handled(row.abi);
    EXPECT_EQ(handled.fs, row.handled.fs);
    EXPECT_EQ(handled.net, row.handled.net);
    EXPECT_EQ(handled.scoped, row.handled.scoped);
    // Every write right is among them.
    EXPECT_EQ(handled.fs & landlock_write_rights(row.abi), landlock_write_rights(row.abi));
}

TEST_P(LandlockHandledSet, OpenChannelsAreWhatTheAbiLeavesUnhandled) {
    EXPECT_EQ(landlock_open_channels(GetParam().abi), GetParam().open);
}

constexpr std::uint64_t k_abi_3 = k_abi_1 | k_refer | k_truncate;
constexpr const char* k_all_open = "TCP, device ioctls, signals, abstract and path Unix sockets";

// ABI 7 and 8 add nothing that is handled (logging and flags of landlock_restrict_self), nor do
// 10 and 11 that this layer asks for.
INSTANTIATE_TEST_SUITE_P(
    Abis, LandlockHandledSet,
    ::testing::Values(
        HandledRow{1, {k_abi_1, 0, 0}, k_all_open},
        HandledRow{2, {k_abi_1 | k_refer, 0, 0}, k_all_open},
        HandledRow{3, {k_abi_3, 0, 0}, k_all_open},
        HandledRow{
            4, {k_abi_3, k_tcp, 0}, "device ioctls, signals, abstract and path Unix sockets"},
        HandledRow{5, {k_abi_3 | k_ioctl_dev, k_tcp, 0}, "signals, abstract and path Unix sockets"},
        HandledRow{6, {k_abi_3 | k_ioctl_dev, k_tcp, k_scopes}, "path Unix sockets"},
        HandledRow{8, {k_abi_3 | k_ioctl_dev, k_tcp, k_scopes}, "path Unix sockets"},
        HandledRow{9, {k_abi_3 | k_ioctl_dev | k_resolve_unix, k_tcp, k_scopes}, ""},
        HandledRow{11, {k_abi_3 | k_ioctl_dev | k_resolve_unix, k_tcp, k_scopes}, ""}),
    [](const ::testing::TestParamInfo<HandledRow>& row) {
        return "Abi" + std::to_string(row.param.abi);
    });

}  // namespace
}  // namespace support
