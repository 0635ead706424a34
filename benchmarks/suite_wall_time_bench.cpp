// The whole suite's wall time against its floor, side by side in one run:
//  - a direct run of the suite executable (its cases one after another) against the sum of the
//    product runs of all working cases;
//  - `ctest -L suite -j <cases>` (one process per case, all at once) against the longest of them.
// The floor replays each working case's product command alone: the same sandbox, drops and
// arguments as the case, built by the suite's own fixtures and not timed; only the product run
// (a bare posix_spawn and waitpid) is timed. What a case must wait for besides the product (the
// stale-signoff cases let their drop age 50 ms) is set-up here and printed beside the floor.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bare_process.hpp"
#include "ratio_summary.hpp"
#include "suite_fixtures.hpp"

namespace {

constexpr const char* k_suite_executable = BENCH_SUITE_EXECUTABLE;
constexpr const char* k_ctest = BENCH_CTEST_COMMAND;
constexpr const char* k_build_dir = BENCH_BUILD_DIR;
/// Working cases of the suite; the placeholders run no product and are skipped at once.
constexpr int k_working_cases = 6;
constexpr int k_all_cases = 10;

/// Runs a program with its outputs thrown away and gives its exit code.
int run_quietly(const bench::BareSpawnRequest& request) {
    return bench::bare_spawn(request).wait();
}

/// Times one whole run of `program`, its outputs thrown away; a run that fails ends the benchmark.
void time_whole_run(benchmark::State& state, const char* program, std::vector<std::string> args,
                    std::string_view what) {
    const bench::DevNull null;
    for (auto _ : state) {
        const int code = run_quietly({.program = program,
                                      .args = args,
                                      .env_overrides = {},
                                      .working_dir = {},
                                      .stdin_fd = null.fd(),
                                      .stdout_fd = null.fd(),
                                      .stderr_fd = null.fd()});
        if (code != 0) {
            state.SkipWithError(fmt::format("{} exited {}", what, code).c_str());
            break;
        }
    }
}

void BM_Suite_DirectRun(benchmark::State& state) {
    time_whole_run(state, k_suite_executable, {}, "the suite");
}
BENCHMARK(BM_Suite_DirectRun)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Suite_CtestParallel(benchmark::State& state) {
    time_whole_run(state, k_ctest,
                   {"--test-dir", k_build_dir, "-L", "suite", "-j", std::to_string(k_all_cases)},
                   "ctest");
}
BENCHMARK(BM_Suite_CtestParallel)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

/// What a working case sets up before its one product run.
enum class Drops { commune, fresh_signoff, stale_signoff, commune_and_signoff };

struct CaseReplay {
    const char* name;
    Drops drops;
    std::vector<std::string> options;  // after "poll <agent> listen"; empty: a psyche download
};

const CaseReplay k_replays[k_working_cases] = {
    {"scan_emits_file_drop_event",
     Drops::commune,
     {"--setup", "--timeout", "800", "--pulse-interval", "3"}},
    {"signoff_listener_exits_zero", Drops::fresh_signoff, {"--setup", "--timeout", "800"}},
    {"psyche_download_appends_pending_commune", Drops::commune, {}},
    {"psyche_download_appends_both_pending_when_both_exist", Drops::commune_and_signoff, {}},
    {"stale_signoff_md_does_not_kill_fresh_live_start",
     Drops::stale_signoff,
     {"--setup", "--timeout", "800"}},
    {"listener_emits_init_stale_signoff_status_for_stale_file",
     Drops::stale_signoff,
     {"--setup", "--timeout", "800"}},
};

/// The case's sandbox and drops, as the case makes them (the stale signoff with its 50 ms wait).
struct ReplaySandbox {
    SandboxHome home = make_sandbox_home();
    fs::path work = home.path() / "work";
    std::string agent = unique_agent_name("floor");

    explicit ReplaySandbox(Drops drops) {
        create_dir_all(work / ".claude");
        switch (drops) {
            case Drops::commune:
                write_file(drop_file_path(work, agent, "commune"), "commune body");
                break;
            case Drops::commune_and_signoff:
                write_file(drop_file_path(work, agent, "commune"), "commune body one");
                write_file(drop_file_path(work, agent, "signoff"), "signoff body two");
                break;
            case Drops::fresh_signoff: {
                const fs::path drop = drop_file_path(work, agent, "signoff");
                write_file(drop, "signoff body");
                fs::last_write_time(drop, std::chrono::file_clock::from_sys(
                                              std::chrono::system_clock::now() + 60s));
                break;
            }
            case Drops::stale_signoff:
                place_stale_signoff(work, agent, "stale body");
                break;
        }
    }
};

void BM_Floor_ProductRun(benchmark::State& state) {
    const CaseReplay& replay = k_replays[state.range(0)];
    state.SetLabel(replay.name);
    const bench::DevNull null;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<ReplaySandbox> sandbox;
        sandbox.emplace(replay.drops);
        std::vector<std::string> args;
        if (replay.options.empty()) {
            args = {"live", "psyche-download", sandbox->agent};
        } else {
            args = {"poll", sandbox->agent, "listen"};
            args.insert(args.end(), replay.options.begin(), replay.options.end());
        }
        std::vector<std::string> env;
        const support::Command command = product_command(sandbox->home.path());
        for (const auto& [name, value] : command.env_entries()) {
            env.push_back(name + "=" + value);
        }
        const bench::BareSpawnRequest request{suite::product_path, std::move(args), std::move(env),
                                              sandbox->work,  null.fd(),       null.fd(),
                                              null.fd()};
        state.ResumeTiming();

        // Exit codes are the cases' business (the stale-signoff runs end by their timeout).
        benchmark::DoNotOptimize(run_quietly(request));

        state.PauseTiming();
        sandbox.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Floor_ProductRun)
    ->DenseRange(0, k_working_cases - 1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_benchmarks(argc, argv, [](const bench::MedianReporter& report) {
        std::vector<double> floors;
        for (int i = 0; i < k_working_cases; ++i) {
            const auto seconds = report.seconds("BM_Floor_ProductRun/" + std::to_string(i));
            if (seconds) {
                std::printf("  product run alone, %-56s %9.3f ms\n", k_replays[i].name,
                            *seconds * 1e3);
                floors.push_back(*seconds);
            }
        }
        std::optional<double> longest;
        std::optional<double> sum;
        if (floors.size() == k_working_cases) {
            longest = *std::max_element(floors.begin(), floors.end());
            sum = std::accumulate(floors.begin(), floors.end(), 0.0);
        }
        std::printf("  (the two stale-signoff cases also wait 50 ms each for their drop to age)\n");
        bench::print_ratio("suite: ctest -j / longest product run of one case",
                           report.seconds("BM_Suite_CtestParallel"), longest,
                           {bench::GoalKind::at_most, 1.3});
        bench::print_ratio("suite: direct run / sum of all product runs",
                           report.seconds("BM_Suite_DirectRun"), sum,
                           {bench::GoalKind::at_most, 1.1});
    });
}
