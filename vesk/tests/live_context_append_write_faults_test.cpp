// The write of an append's text failing part way, as a full disk, a quota or a failing device
// makes it (the property full_disk_test.cpp shows on a real full file system, for machines that
// cannot mount one), and interrupted or short, through the injected write of
// system_call_faults.hpp: a failed append leaves the file as it was, a slow one goes on.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <system_error>

#include "expect_error.hpp"
#include "live_context_append.hpp"
#include "live_context_append_fixture.hpp"
#include "live_context_check.hpp"
#include "system_call_faults.hpp"
#include "table_rows.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using testing::k_earlier;
using testing::k_next;
using testing::k_text;
using testing::recorded_intent;
using testing::faults::Call;

/// The live context file's name as the injected write matches it.
const std::string k_file = "/live_context.md";

/// A live context file whose write can be made to fail; nothing stays armed after a test.
class WriteFaults : public testing::LiveContextFile {
  protected:
    testing::faults::Armed m_armed;
};

/// A write that fails, as a full disk or a failing device makes it, once `budget` bytes have
/// gone through; at most `per_call` bytes go through one call. `error` 0 stands for a write
/// that returns 0 instead of failing.
struct WriteFault {
    const char* name;
    std::ptrdiff_t budget;  ///< bytes written before the failure; negative: that many short
    int error;
    std::size_t per_call;
    bool file_existed;  ///< an earlier append made the file (else this is the first one)
};

[[maybe_unused]] void PrintTo(const WriteFault& row, std::ostream* os) {
    *os << row.name;
}

class FailingWrite : public WriteFaults, public ::testing::WithParamInterface<WriteFault> {};

// A write that fails part way leaves the file exactly as it was, clears the record, reports the
// write's own error, and the next append goes on from the old end.
TEST_P(FailingWrite, LeavesTheFileAsItWasAndTheNextAppendIsClean) {
    const WriteFault& fault = GetParam();
    const std::string before = fault.file_existed ? k_earlier : "";
    if (fault.file_existed) {
        append_whole(m_path, k_earlier);
    }
    const auto budget = static_cast<std::size_t>(
        fault.budget >= 0 ? fault.budget
                          : static_cast<std::ptrdiff_t>(k_text.size()) + fault.budget);
    testing::faults::stop_after(Call::write, k_file, budget, fault.error);
    testing::faults::shorten(Call::write, k_file, fault.per_call);

    if (fault.error == 0) {
        // A write that returns 0 sets no errno: there is no system error to report.
        EXPECT_ERROR(append_whole(m_path, k_text), std::runtime_error,
                     "write " + m_path.string() + ": no byte written");
    } else {
        EXPECT_SYSTEM_ERROR(append_whole(m_path, k_text), static_cast<std::errc>(fault.error),
                            "write " + m_path.string() + ": ", std::strerror(fault.error));
    }
    testing::faults::reset();
    EXPECT_TRUE(content() == before)
        << "left " << content().size() << " bytes, not " << before.size();
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);

    append_whole(m_path, k_next);
    EXPECT_TRUE(content() == before + k_next) << "the next append is not clean";
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailingWrite,
    ::testing::Values(WriteFault{"no_byte_no_space", 0, ENOSPC, SIZE_MAX, true},
                      WriteFault{"one_byte_no_space", 1, ENOSPC, SIZE_MAX, true},
                      WriteFault{"a_page_then_io_error", 4096, EIO, SIZE_MAX, true},
                      WriteFault{"mid_page_over_quota", 8609, EDQUOT, SIZE_MAX, true},
                      WriteFault{"all_but_the_last_byte", -1, ENOSPC, SIZE_MAX, true},
                      WriteFault{"short_writes_then_no_space", 12000, ENOSPC, 1000, true},
                      WriteFault{"a_write_that_writes_nothing", 5000, 0, SIZE_MAX, true},
                      WriteFault{"first_append_no_space", 8609, ENOSPC, SIZE_MAX, false}),
    testing::row_name<WriteFault>);

// Every other write is interrupted (EINTR) and the others write 700 bytes at most: the append
// goes on to the last byte.
TEST_F(WriteFaults, InterruptedAndShortWritesAreCarriedOn) {
    append_whole(m_path, k_earlier);
    testing::faults::arm_every_other(Call::write, k_file, EINTR, 1000);
    testing::faults::shorten(Call::write, k_file, 700);
    append_whole(m_path, k_text);
    EXPECT_GE(testing::faults::injected(Call::write), 20) << "too few writes were interrupted";
    testing::faults::reset();
    EXPECT_TRUE(content() == k_earlier + k_text);
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
}

}  // namespace
}  // namespace vesk
