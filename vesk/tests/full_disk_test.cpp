// The psyche download on a data directory that runs out of space: a real, small tmpfs, mounted
// in a mount namespace of the test's own (see private_tmpfs.hpp). The download fails with the
// file system's error, leaves the live context file holding exactly what it held, and the next
// download, once there is room, appends cleanly after it. Where no tmpfs can be mounted the
// test is skipped; live_context_append_write_faults_test.cpp shows the same property through a
// write that fails after N bytes.

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>

#include "live_context_check.hpp"
#include "private_tmpfs.hpp"
#include "test_constants.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using testing::read_file;
using testing::recorded_intent;
using testing::TempDir;
using testing::write_file;

constexpr std::size_t k_tmpfs_bytes = 256 * 1024;

/// A drop body of `bytes` bytes in lines of text.
std::string body_of(std::size_t bytes, char fill) {
    std::string body;
    while (body.size() < bytes) {
        body += std::string(std::min<std::size_t>(63, bytes - body.size() - 1), fill) + "\n";
    }
    return body;
}

struct FullDiskCase {
    const char* name;
    std::size_t earlier_body;  ///< a download that fits comes first (0: none, the file is new)
    std::size_t room_left;     ///< a filler file leaves about this much room (0: no filler)
    std::size_t failing_body;  ///< the body that does not fit
};

void PrintTo(const FullDiskCase& row, std::ostream* os) {
    *os << row.name;
}

class FullDataDisk : public ::testing::TestWithParam<FullDiskCase> {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(m_work / ".claude");
        std::filesystem::create_directory(m_home.path() / "data");
        std::string why_not;
        m_tmpfs = testing::PrivateTmpfs::mount(m_home.path() / "data", k_tmpfs_bytes, why_not);
        if (!m_tmpfs) {
            GTEST_SKIP() << "no tmpfs to fill: " << why_not;
        }
    }

    [[nodiscard]] std::filesystem::path data() const { return m_tmpfs->path(); }
    [[nodiscard]] std::filesystem::path context() const {
        return testing::DataLayout{data()}.live_context();
    }
    [[nodiscard]] std::string context_content() const {
        return std::filesystem::exists(context()) ? read_file(context()) : "";
    }
    testing::ChildResult download(const std::string& body) const {
        write_file(testing::drop_path(m_work, "commune"), body);
        auto env = testing::sandbox_env(m_home.path());
        for (auto& [name, value] : env) {
            if (name == "ZOR_HOME") {
                value = data().string();
            }
        }
        return testing::run_vesk({"live", "psyche-download", "a1"}, m_work, env);
    }
    /// Fills the tmpfs up to about `room` free bytes.
    void fill_leaving(std::size_t room) const {
        struct statvfs fs {};
        ASSERT_EQ(::statvfs(data().c_str(), &fs), 0);
        const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
        ASSERT_GT(free, room);
        write_file(data() / "filler", std::string(free - room, 'f'));
    }

    TempDir m_home;
    std::filesystem::path m_work = m_home.path() / "work";
    std::unique_ptr<testing::PrivateTmpfs> m_tmpfs;
};

TEST_P(FullDataDisk, FailsWholeAndTheNextDownloadAppendsCleanly) {
    const FullDiskCase& row = GetParam();
    std::string earlier;
    if (row.earlier_body > 0) {
        const auto first = download(body_of(row.earlier_body, 'e'));
        ASSERT_EQ(first.exit_code, 0) << first.err;
        earlier = first.out;
        ASSERT_EQ(context_content(), earlier);
    }
    if (row.room_left > 0) {
        ASSERT_NO_FATAL_FAILURE(fill_leaving(row.room_left));
    }

    const std::string failing = body_of(row.failing_body, 'x');
    const auto full = download(failing);
    EXPECT_EQ(full.exit_code, 1) << full.err;
    EXPECT_EQ(full.out, "");
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    // The space is reserved first, so that a full disk fails before a byte is written (a reader
    // never sees the text begin and vanish again).
    const std::size_t section_bytes =
        std::string_view("## Pending Commune (written 2026-12-20T04:37:37.123456789Z)\n\n").size() +
        failing.size() + std::string_view("\n").size();
    EXPECT_NE(full.err.find("vesk: reserve " + std::to_string(section_bytes) + " bytes"),
              std::string::npos)
        << full.err;
    EXPECT_NE(full.err.find(context().string()), std::string::npos) << full.err;
    EXPECT_TRUE(context_content() == earlier)
        << "the live context holds " << context_content().size() << " bytes, not "
        << earlier.size();
    EXPECT_EQ(recorded_intent(context()), std::nullopt);
    EXPECT_EQ(read_file(testing::drop_path(m_work, "commune")), failing);

    std::filesystem::remove(data() / "filler");
    const auto next = download("once there is room again\n");
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_TRUE(next.out.starts_with("## Pending Commune (written ")) << next.out;
    EXPECT_TRUE(context_content() == earlier + next.out) << "the next download is not clean";
    const auto split =
        testing::split_into_copies(context_content().substr(earlier.size()), next.out);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->whole_copies, 1U);
    EXPECT_EQ(split->tail_bytes, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FullDataDisk,
    ::testing::Values(
        // A section of about 20 KB where only 8 KB fit: what used to leave a torn section.
        FullDiskCase{"section_larger_than_the_room_left", 40000, 8 * 1024, 20000},
        FullDiskCase{"section_larger_than_the_whole_disk", 100000, 0, 300000},
        FullDiskCase{"first_download_of_the_agent", 0, 8 * 1024, 20000},
        FullDiskCase{"no_room_at_all", 40000, 1, 1000}),
    [](const ::testing::TestParamInfo<FullDiskCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vesk
