// The spool reader, per case: pending_spool_bodies, which copies the spool out of the sandbox and
// reads the copy in a confined process of its own under a deadline, against the bare read that
// the suite once did in place (one read-only SQLite connection, the same statement, in this
// process). The spool is what a listener case leaves: a handful of rows.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "suite_fixtures.hpp"
#include "temp_dir.hpp"

namespace {

constexpr const char* k_agent = "bench-psyche";

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};

/// A sandbox home whose spool holds five pending events and one delivered row.
class SpoolHome {
  public:
    SpoolHome() {
        const fs::path dir = m_home.path() / ".zor" / "veskery" / k_agent;
        fs::create_directories(dir);
        m_spool = dir / "spool.db";
        sqlite3* raw = nullptr;
        if (sqlite3_open(m_spool.c_str(), &raw) != SQLITE_OK) {
            throw std::runtime_error("cannot create the spool");
        }
        const std::unique_ptr<sqlite3, DatabaseCloser> db(raw);
        const char* schema =
            "PRAGMA journal_mode=WAL;"
            "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered INTEGER);"
            "INSERT INTO messages (body, delivered) VALUES"
            " ('<vesk_event type=\"file_drop\" kind=\"commune\">one</vesk_event>', 0),"
            " ('<vesk_event type=\"file_drop\" kind=\"commune\">two</vesk_event>', 0),"
            " ('<vesk_pulse/>', 1),"
            " ('<vesk_event type=\"file_drop\" kind=\"signoff\">three</vesk_event>', 0),"
            " ('<vesk_event type=\"file_drop\" kind=\"commune\">four</vesk_event>', 0),"
            " ('<vesk_event type=\"file_drop\" kind=\"commune\">five</vesk_event>', 0);";
        if (sqlite3_exec(db.get(), schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db.get()));
        }
    }
    const fs::path& home() const { return m_home.path(); }
    const fs::path& spool() const { return m_spool; }

  private:
    support::TempDir m_home = support::TempDir::create("bench-spool-");
    fs::path m_spool;
};

void BM_SpoolRead_Contained(benchmark::State& state) {
    const SpoolHome home;
    for (auto _ : state) {
        const SpoolRead read = pending_spool_bodies(home.home(), k_agent);
        if (read.bodies.size() != 5) {
            state.SkipWithError("the contained read did not find the five bodies");
            return;
        }
        benchmark::DoNotOptimize(read.bodies.data());
    }
}
BENCHMARK(BM_SpoolRead_Contained)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SpoolRead_InPlaceFloor(benchmark::State& state) {
    const SpoolHome home;
    for (auto _ : state) {
        sqlite3* raw = nullptr;
        sqlite3_open_v2(home.spool().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        const std::unique_ptr<sqlite3, DatabaseCloser> db(raw);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db.get(),
                           "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC", -1,
                           &statement, nullptr);
        int rows = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_text(statement, 0));
            ++rows;
        }
        sqlite3_finalize(statement);
        if (rows != 5) {
            state.SkipWithError("the in-place read did not find the five bodies");
            return;
        }
    }
}
BENCHMARK(BM_SpoolRead_InPlaceFloor)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
