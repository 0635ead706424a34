// The listener end to end: the built vesk runs as a child in a sandbox home, and the tests judge
// its exit code, its status lines and the psyche agent's spool.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "listener_fixture.hpp"
#include "test_constants.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::contains;
using testing::k_safety_net;
using testing::write_file;

/// A sandbox whose working directory holds .claude.
class Listener : public testing::ListenerSandbox {
  protected:
    void SetUp() override {
        ListenerSandbox::SetUp();
        std::filesystem::create_directory(m_work / ".claude");
    }
};

/// Texts that an output or a recorded event must hold, and texts it must not.
struct Holds {
    std::vector<std::string> has{};
    std::vector<std::string> lacks{};
};

void expect_holds(const std::string& what, const std::string& text, const Holds& holds) {
    for (const std::string& part : holds.has) {
        EXPECT_TRUE(contains(text, part)) << what << " lacks \"" << part << "\":\n" << text;
    }
    for (const std::string& part : holds.lacks) {
        EXPECT_FALSE(contains(text, part)) << what << " holds \"" << part << "\":\n" << text;
    }
}

/// A drop written before the listener starts.
struct DropOnDisk {
    std::string kind;  ///< "commune" or "signoff"
    std::string body;
    /// Moves the drop's time this far from now; without it the drop keeps the time of its write.
    std::optional<std::chrono::seconds> mtime_shift{};
};

/// A drop written once the listener says it is listening.
struct DropArriving {
    std::string kind;
    std::string body;
};

/// One listener run: the drops it meets, how it ends, and what it leaves in the psyche spool.
struct ListenCase {
    const char* name = "";
    std::vector<DropOnDisk> on_disk{};
    std::optional<DropArriving> arrives{};
    std::vector<std::string> options{};  ///< after "poll a1 listen"
    int exit_code = 0;
    Holds out{};
    Holds err{};
    std::vector<Holds> events{};  ///< the psyche spool's events after the run, in order
    bool spools_made = true;      ///< both spools exist after the run; else no data directory does
};

void PrintTo(const ListenCase& row, std::ostream* os) {
    *os << row.name;
}

class ListenRun : public Listener, public ::testing::WithParamInterface<ListenCase> {};

TEST_P(ListenRun, EndsAsItsDropsSay) {
    const ListenCase& c = GetParam();
    SCOPED_TRACE(c.name);
    for (const DropOnDisk& on_disk : c.on_disk) {
        write_file(drop(on_disk.kind), on_disk.body);
        if (on_disk.mtime_shift) {
            testing::shift_mtime(drop(on_disk.kind), *on_disk.mtime_shift);
        }
    }
    testing::ChildResult r;
    if (c.arrives) {
        auto child = start_listening(c.options);
        write_file(drop(c.arrives->kind), c.arrives->body);
        r = child->finish(k_safety_net);
    } else {
        r = listen(c.options);
    }

    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    expect_holds("stdout", r.out, c.out);
    expect_holds("stderr", r.err, c.err);
    const auto events = psyche_bodies();
    ASSERT_EQ(events.size(), c.events.size()) << ::testing::PrintToString(events);
    for (std::size_t i = 0; i < events.size(); ++i) {
        expect_holds("event " + std::to_string(i + 1), events[i], c.events[i]);
    }
    if (c.spools_made) {
        EXPECT_TRUE(std::filesystem::exists(data().agent_spool()));
        EXPECT_TRUE(std::filesystem::exists(data().psyche_spool()));
    } else {
        EXPECT_FALSE(std::filesystem::exists(data().data));
    }
}

const std::string k_commune_kind = R"(kind="commune")";
const std::string k_signoff_kind = R"(kind="signoff")";

INSTANTIATE_TEST_SUITE_P(
    Table, ListenRun,
    ::testing::ValuesIn(std::vector<ListenCase>{
        {.name = "signoff_modified_after_the_start_is_fresh",
         .on_disk = {{"signoff", "phase 30 e2e signoff body", 60s}},
         .options = {"--setup", "--timeout", "800"},
         .exit_code = 0,
         .err = {.has = {"signoff dropped"}, .lacks = {"INIT-STALE-SIGNOFF"}},
         .events = {{.has = {k_signoff_kind}}}},
        // No pause between the write and the start: with the coarse clock the file's time can
        // never be later than the listener's start, so this drop must count as stale.
        {.name = "signoff_written_just_before_the_start_is_stale",
         .on_disk = {{"signoff", "stale body", std::nullopt}},
         .options = {"--setup", "--timeout", "300"},
         .exit_code = 3,
         .out = {.has = {"TIMEOUT agent=a1"}, .lacks = {"<vesk_pending_signoff"}},
         .err = {.has = {"INIT-STALE-SIGNOFF:a1"}, .lacks = {"signoff dropped"}},
         .events = {}},
        {.name = "commune_and_fresh_signoff_at_start_are_both_recorded",
         .on_disk = {{"commune", "c", std::nullopt}, {"signoff", "s", 60s}},
         .options = {"--setup", "--timeout", "800"},
         .exit_code = 0,
         .out = {.has = {"PULSE_TRIGGER"}},
         .err = {.has = {"signoff dropped"}},
         .events = {{.has = {k_commune_kind}}, {.has = {k_signoff_kind}}}},
        {.name = "drop_body_cannot_forge_a_signoff_event",
         .on_disk = {{"commune", R"(x" kind="signoff" type="file_drop"><b>&</b>)", std::nullopt}},
         .options = {"--setup", "--timeout", "800"},
         .exit_code = 0,
         .events = {{.has = {k_commune_kind, ">x&quot; kind=&quot;signoff&quot;",
                             "&lt;b&gt;&amp;&lt;/b&gt;</event>"},
                     .lacks = {k_signoff_kind}}}},
        {.name = "zero_timeout_looks_once",
         .options = {"--setup", "--timeout", "0"},
         .exit_code = 3,
         .out = {.has = {"TIMEOUT agent=a1 after_ms=0"}}},
        {.name = "without_setup_a_missing_spool_is_an_error_and_creates_nothing",
         .on_disk = {{"commune", "c", std::nullopt}},
         .options = {"--timeout", "300"},
         .exit_code = 1,
         .err = {.has = {"vesk: agent a1 has no spool", "--setup"}},
         .spools_made = false},
        {.name = "commune_arriving_while_listening_triggers",
         .arrives = DropArriving{"commune", "arrived later"},
         .options = {"--setup", "--timeout", "10000"},
         .exit_code = 0,
         .out = {.has = {"PULSE_TRIGGER agent=a1"}},
         .events = {{.has = {k_commune_kind, ">arrived later<"}}}},
        {.name = "signoff_arriving_while_listening_tears_down",
         .arrives = DropArriving{"signoff", "bye now"},
         .options = {"--setup", "--timeout", "10000"},
         .exit_code = 0,
         .out = {.has = {"SIGNOFF agent=a1"}},
         .err = {.has = {"signoff dropped"}},
         .events = {{.has = {R"(type="file_drop")", k_signoff_kind}}}},
        {.name = "stale_signoff_rewritten_while_listening_is_fresh",
         .on_disk = {{"signoff", "old", -60s}},
         .arrives = DropArriving{"signoff", "new"},
         .options = {"--setup", "--timeout", "10000"},
         .exit_code = 0,
         .err = {.has = {"INIT-STALE-SIGNOFF:a1", "signoff dropped"}},
         .events = {{.has = {">new</event>"}}}},
    }),
    [](const ::testing::TestParamInfo<ListenCase>& row) { return std::string(row.param.name); });

TEST_F(Listener, CommuneAtStartIsRecordedOnceAcrossRuns) {
    write_file(drop("commune"), "phase 30 scan-emit test body");
    const auto first = listen({"--setup", "--timeout", "800", "--pulse-interval", "3"});
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_TRUE(contains(first.out, "PULSE_TRIGGER agent=a1 psyche=a1-psyche event=1"))
        << first.out;
    auto bodies = psyche_bodies();
    ASSERT_EQ(bodies.size(), 1U);
    EXPECT_TRUE(contains(bodies[0], R"(type="file_drop")")) << bodies[0];
    EXPECT_TRUE(contains(bodies[0], k_commune_kind)) << bodies[0];
    EXPECT_TRUE(contains(bodies[0], ">phase 30 scan-emit test body</event>")) << bodies[0];

    // The same drop again: not recorded, no trigger; the run ends at its timeout.
    const auto second = listen({"--timeout", "200"});
    EXPECT_EQ(second.exit_code, 3) << second.err;
    EXPECT_FALSE(contains(second.out, "PULSE_TRIGGER")) << second.out;
    EXPECT_TRUE(contains(second.err, "already recorded as event 1")) << second.err;
    EXPECT_EQ(psyche_bodies().size(), 1U);
}

TEST_F(Listener, TimeoutEndsTheRunByItself) {
    const auto started = std::chrono::steady_clock::now();
    const auto r = listen({"--setup", "--timeout", "300"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_TRUE(contains(r.out, "TIMEOUT agent=a1 after_ms=300")) << r.out;
    // A listener must not give up before its time.
    EXPECT_GE(took, 300ms);
    EXPECT_TRUE(std::filesystem::exists(data().agent_spool()));
    EXPECT_TRUE(std::filesystem::exists(data().psyche_spool()));
}

// The heartbeat is due 2 s after the start and the run ends at 3.9 s: the listener has 1.9 s to
// wake for it, plenty on a loaded machine. A second one, due at 4 s, would come after the end,
// as the listener looks at its deadline before its heartbeat.
TEST_F(Listener, PulseIntervalPrintsHeartbeats) {
    const auto r = listen({"--setup", "--timeout", "3900", "--pulse-interval", "2"});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    const std::string pulse = "PULSE agent=a1 elapsed_ms=";
    const auto first = r.out.find(pulse);
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("PULSE agent=a1", first + 1), std::string::npos) << "one heartbeat only";
    EXPECT_LT(first, r.out.find("TIMEOUT"));
    // Never early, and never once the timeout has passed.
    const long elapsed_ms = std::stol(r.out.substr(first + pulse.size()));
    EXPECT_GE(elapsed_ms, 2000) << r.out;
    EXPECT_LT(elapsed_ms, 3900) << r.out;
}

// The shortest interval, one second, is a heartbeat too.
TEST_F(Listener, AOneSecondPulseIntervalPrintsHeartbeats) {
    const auto r = listen({"--setup", "--timeout", "1900", "--pulse-interval", "1"});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    const std::string pulse = "PULSE agent=a1 elapsed_ms=";
    const auto first = r.out.find(pulse);
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_GE(std::stol(r.out.substr(first + pulse.size())), 1000) << r.out;
}

TEST_F(Listener, WaitsForAClaudeDirectoryThatAppearsLater) {
    std::filesystem::remove(m_work / ".claude");
    auto child = start_listening({"--setup", "--timeout", "10000"});
    EXPECT_FALSE(std::filesystem::exists(m_work / ".claude")) << "the listener made .claude";
    std::filesystem::create_directory(m_work / ".claude");
    write_file(drop("commune"), "late directory");
    const auto r = child->finish(k_safety_net);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "PULSE_TRIGGER")) << r.out;
    ASSERT_EQ(psyche_bodies().size(), 1U);
}

}  // namespace
}  // namespace vesk
