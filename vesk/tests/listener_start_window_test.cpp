// Drops written in the moment between the listener's first look and its reading of the events
// that came in during its start: whatever ends the run, a fresh signoff written then is recorded,
// never left on disk for the next run to take for stale. The window is reached through the
// listener's test seam, in process, so the timing is exact.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "agent_name.hpp"
#include "captured_stream.hpp"
#include "listener.hpp"
#include "test_constants.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using testing::TempDir;
using testing::write_file;

struct WindowCase {
    const char* name;
    /// Drops on disk before the listener starts.
    std::vector<std::string> before_start;
    /// Drops written after the first look, before the start's events are read.
    std::vector<std::string> in_the_window;
    ListenOutcome outcome;
};

[[maybe_unused]] void PrintTo(const WindowCase& row, std::ostream* out) {
    *out << row.name;
}

class ListenerStartWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ListenerStartWindow, SignoffWrittenDuringTheStartIsRecorded) {
    const WindowCase& row = GetParam();
    const TempDir home;
    const std::filesystem::path work = home.path() / "work";
    std::filesystem::create_directories(work / ".claude");
    for (const std::string& kind : row.before_start) {
        write_file(testing::drop_path(work, kind), kind + " body before the start");
    }

    ListenerConfig config{AgentName::parse("a1"),
                          work,
                          testing::sandbox_data(home.path()).data,
                          SetupMode::prepare,
                          std::chrono::milliseconds(0),
                          std::chrono::seconds(0),
                          {}};
    config.seams.after_first_look = [&] {
        for (const std::string& kind : row.in_the_window) {
            write_file(testing::drop_path(work, kind), kind + " body in the window");
        }
    };
    const testing::CapturedStream out;
    const testing::CapturedStream err;
    const ListenOutcome outcome = run_listener(config, Streams{out.file(), err.file()});

    SCOPED_TRACE("stdout:\n" + out.text() + "stderr:\n" + err.text());
    EXPECT_EQ(outcome, row.outcome);
    const auto bodies = testing::pending_bodies(testing::sandbox_data(home.path()).psyche_spool());
    const auto recorded = [&](const std::string& kind) {
        for (const std::string& body : bodies) {
            if (body.find("kind=\"" + kind + "\"") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    for (const auto* kinds : {&row.before_start, &row.in_the_window}) {
        for (const std::string& kind : *kinds) {
            EXPECT_TRUE(recorded(kind)) << kind << " was not recorded";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListenerStartWindow,
    ::testing::Values(
        // The first look's commune ends the run; the signoff came just after that look.
        WindowCase{"commune_at_start_signoff_in_the_window",
                   {"commune"},
                   {"signoff"},
                   ListenOutcome::signoff},
        // Nothing at the look; both arrive before the start's events are read.
        WindowCase{"commune_then_signoff_in_the_window",
                   {},
                   {"commune", "signoff"},
                   ListenOutcome::signoff},
        WindowCase{"commune_alone_in_the_window", {}, {"commune"}, ListenOutcome::pulse_trigger},
        WindowCase{"commune_at_start_nothing_in_the_window",
                   {"commune"},
                   {},
                   ListenOutcome::pulse_trigger}),
    [](const ::testing::TestParamInfo<WindowCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vesk
