// Appends of the live context file killed at a chosen byte of their text (a child that SIGKILLs
// itself there, through the injected write of system_call_faults.hpp), and what the next
// download makes of what they left: the torn tail cut back, and text that someone else wrote
// after the kill kept.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "agent_name.hpp"
#include "append_intent.hpp"
#include "captured_stream.hpp"
#include "content_hash.hpp"
#include "data_paths.hpp"
#include "drop_file.hpp"
#include "fd.hpp"
#include "live_context_append.hpp"
#include "live_context_append_fixture.hpp"
#include "live_context_check.hpp"
#include "psyche_download.hpp"
#include "streams.hpp"
#include "system_call_faults.hpp"
#include "table_rows.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using testing::k_earlier;
using testing::k_next;
using testing::k_text;
using testing::LiveContextFile;
using testing::read_file;
using testing::recorded_intent;
using testing::write_file;
using testing::faults::Call;

/// Runs append_whole(path, text) in a child process that SIGKILLs itself once `bytes` bytes of
/// the text are written (in the middle of a write call when that is where they end), and
/// returns once the child is gone: what a kill at that byte leaves behind.
void append_killed_after(const std::filesystem::path& path, std::string_view text,
                         std::size_t bytes) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        // The child only appends and dies; it reports nothing through the test framework. What
        // it arms is its own: the test's process writes unhindered.
        try {
            const std::string file = "/" + path.filename().string();
            testing::faults::stop_after(Call::write, file, bytes, EIO);
            testing::faults::at_stop(Call::write, [] { ::kill(::getpid(), SIGKILL); });
            append_whole(path, text);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the appending child ended otherwise: status " << status;
}

struct KillPoint {
    const char* name;
    std::size_t bytes;  ///< bytes of the text written at the kill, counted from its start...
    bool from_end;      ///< ...or back from its end
};

[[maybe_unused]] void PrintTo(const KillPoint& row, std::ostream* os) {
    *os << row.name;
}

class KilledAppend : public LiveContextFile, public ::testing::WithParamInterface<KillPoint> {
  protected:
    [[nodiscard]] std::size_t written_at_kill() const {
        const KillPoint& point = GetParam();
        return point.from_end ? k_text.size() - point.bytes : point.bytes;
    }
    /// What the file must hold once the torn tail is dealt with: an append killed after its
    /// last byte is whole and stays.
    [[nodiscard]] std::string kept() const {
        return written_at_kill() == k_text.size() ? k_earlier + k_text : k_earlier;
    }
    void kill_the_append() {
        append_whole(m_path, k_earlier);
        append_killed_after(m_path, k_text, written_at_kill());
        ASSERT_TRUE(content() == k_earlier + k_text.substr(0, written_at_kill()))
            << "the kill left " << content().size() << " bytes";
        const auto intent = recorded_intent(m_path);
        ASSERT_TRUE(intent.has_value()) << "the killed append left no intent record";
        EXPECT_EQ(*intent, (AppendIntent{k_earlier.size(), k_text.size(), content_hash(k_text)}));
    }
};

// A download with nothing to append (repair_torn_append) cuts the torn tail back to the end of
// the last whole append and clears the record.
TEST_P(KilledAppend, TheRepairCutsBackToTheLastWholeAppend) {
    ASSERT_NO_FATAL_FAILURE(kill_the_append());
    repair_torn_append(m_path);
    EXPECT_TRUE(content() == kept()) << "the repair left " << content().size() << " bytes";
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
    append_whole(m_path, k_next);
    EXPECT_TRUE(content() == kept() + k_next);
}

// The next append cuts the torn tail back by itself before it appends.
TEST_P(KilledAppend, TheNextAppendCutsBackAndAppendsCleanly) {
    ASSERT_NO_FATAL_FAILURE(kill_the_append());
    append_whole(m_path, k_next);
    EXPECT_TRUE(content() == kept() + k_next)
        << "the file holds " << content().size() << " bytes, not " << kept().size() + k_next.size();
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Table, KilledAppend,
                         ::testing::Values(KillPoint{"before_the_first_byte", 0, false},
                                           KillPoint{"after_one_byte", 1, false},
                                           KillPoint{"at_a_page_edge", 4096, false},
                                           KillPoint{"mid_page", 8609, false},
                                           KillPoint{"before_the_last_byte", 1, true},
                                           KillPoint{"after_the_last_byte", 0, true}),
                         testing::row_name<KillPoint>);

/// What happens between a killed download and the next one: text that someone appends to the
/// file without the lock (notes of their own, with an ordinary O_APPEND write), and whether the
/// next download has something to append.
struct AfterTheKill {
    const char* name;
    std::size_t torn_bytes;  ///< of the text written at the kill
    std::string outside;     ///< appended by someone else after the kill
    bool damage_copy;        ///< a byte of the record's copy of the text is changed
    bool pending;            ///< the next download has a commune to append
    bool left_as_it_is;      ///< the repair keeps the torn tail (else it cuts it back)
};

[[maybe_unused]] void PrintTo(const AfterTheKill& row, std::ostream* os) {
    *os << row.name;
}

const std::string k_notes = "\nmy own notes, written after the crash\n";

/// A live context file where psyche downloads find it, and the drops of a work directory.
class DownloadAfterAKill : public LiveContextFile,
                           public ::testing::WithParamInterface<AfterTheKill> {
  protected:
    DownloadAfterAKill() {
        m_path = live_context_path(m_config.data_dir, m_config.agent);
        std::filesystem::create_directories(m_config.work_dir / ".claude");
    }

    /// Appends `text` as an editor or `echo >>` does: O_APPEND, no lock, no intent record.
    void append_outside(std::string_view text) const {
        const Fd fd(::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(fd.valid()) << std::strerror(errno);
        ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    /// Changes one byte of the copy of the text in the intent record file.
    void damage_the_copy() const {
        const auto record = intent_record_path(m_path);
        std::string bytes = read_file(record);
        ASSERT_GT(bytes.size(), k_intent_record_bytes + 10) << "no copy of the text to damage";
        bytes[k_intent_record_bytes + 10] ^= 0x20;
        write_file(record, bytes);
    }

    PsycheDownloadConfig m_config{AgentName::parse("a1"), m_dir.path() / "work",
                                  m_dir.path() / "data"};
};

// The sequence that used to lose the user's notes: a first download; a second one killed at its
// first write; notes appended by hand; then a download. Only the killed download's own partial
// text is ever cut; text that someone else wrote after it stays, with the partial text before
// it, and the download says in one line on stderr that it left the file as it is.
TEST_P(DownloadAfterAKill, KeepsWhatSomeoneElseWrote) {
    const AfterTheKill& row = GetParam();
    append_whole(m_path, k_earlier);
    ASSERT_NO_FATAL_FAILURE(append_killed_after(m_path, k_text, row.torn_bytes));
    const std::string torn = k_text.substr(0, row.torn_bytes);
    ASSERT_TRUE(content() == k_earlier + torn);
    ASSERT_TRUE(recorded_intent(m_path).has_value());
    if (!row.outside.empty()) {
        ASSERT_NO_FATAL_FAILURE(append_outside(row.outside));
    }
    if (row.damage_copy) {
        ASSERT_NO_FATAL_FAILURE(damage_the_copy());
    }
    if (row.pending) {
        write_file(drop_file_path(m_config.work_dir, m_config.agent, DropKind::commune),
                   "the next commune\n");
    }

    const testing::CapturedStream out;
    const testing::CapturedStream err;
    run_psyche_download(m_config, Streams{out.file(), err.file()});

    const std::string kept = row.left_as_it_is ? k_earlier + torn + row.outside : k_earlier;
    EXPECT_TRUE(content() == kept + out.text())
        << "the file holds " << content().size() << " bytes, not " << kept.size() << " + "
        << out.text().size();
    EXPECT_EQ(out.text().empty(), !row.pending) << out.text();
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
    EXPECT_EQ(read_file(intent_record_path(m_path)), no_intent_record()) << "the copy stayed";
    EXPECT_EQ(err.text(), row.left_as_it_is
                              ? "vesk: live context " + m_path.string() +
                                    " changed after an interrupted download; left as it is\n"
                              : "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadAfterAKill,
    ::testing::Values(
        AfterTheKill{"killed_at_the_first_byte_then_notes", 0, k_notes, false, false, true},
        AfterTheKill{"killed_after_a_few_bytes_then_notes", 5, k_notes, false, false, true},
        AfterTheKill{"killed_at_the_first_byte_notes_then_a_download", 0, k_notes, false, true,
                     true},
        AfterTheKill{"killed_after_a_few_bytes_notes_then_a_download", 5, k_notes, false, true,
                     true},
        AfterTheKill{"notes_longer_than_the_text", 0, std::string(k_text.size() + 100, 'o'), false,
                     false, true},
        // The notes begin as the text goes on (a copy of its start pasted by hand), and then
        // differ.
        AfterTheKill{"notes_that_start_like_the_text", 5, k_text.substr(5, 1000) + k_notes, false,
                     false, true},
        AfterTheKill{"torn_tail_with_a_damaged_copy", 5, "", true, false, true},
        // Nobody else wrote: the torn tail alone is cut back, without a word.
        AfterTheKill{"torn_tail_alone", 5, "", false, false, false},
        AfterTheKill{"torn_tail_alone_then_a_download", 5, "", false, true, false}),
    testing::row_name<AfterTheKill>);

}  // namespace
}  // namespace vesk
