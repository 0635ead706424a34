// The whole suite's wall time against its floor, side by side in one run:
//  - a direct run of the suite executable (its cases one after another) against the sum of the
//    product runs of all working cases;
//  - `ctest -L suite -j <cases>` (one process per case, all at once) against the longest of them.
// The floor replays each working case's product command alone: the same sandbox, drops and
// arguments as the case, built by the suite's own fixtures and not timed; only the product run
// (a bare posix_spawn and waitpid) is timed. The same replay through the suite's own
// product_command, contained and captured as the case starts it, is timed beside it. What a case
// must wait for besides the product (the stale-signoff cases let their drop age 50 ms) is set-up
// here and printed beside the floor.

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

/// The case's product arguments, for its sandbox's agent.
std::vector<std::string> replay_args(const CaseReplay& replay, const std::string& agent) {
    if (replay.options.empty()) {
        return {"live", "psyche-download", agent};
    }
    std::vector<std::string> args = {"poll", agent, "listen"};
    args.insert(args.end(), replay.options.begin(), replay.options.end());
    return args;
}

void BM_Floor_ProductRun(benchmark::State& state) {
    const CaseReplay& replay = k_replays[state.range(0)];
    state.SetLabel(replay.name);
    const bench::DevNull null;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<ReplaySandbox> sandbox;
        sandbox.emplace(replay.drops);
        std::vector<std::string> env;
        const support::Command command = product_command(sandbox->home.path());
        for (const auto& [name, value] : command.env_entries()) {
            env.push_back(name + "=" + value);
        }
        const bench::BareSpawnRequest request{suite::product_path,
                                              replay_args(replay, sandbox->agent),
                                              std::move(env),
                                              sandbox->work,
                                              null.fd(),
                                              null.fd(),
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

/// The same product run as the case starts it: through the suite's own product_command, so
/// contained (namespaces, the read-only host, write confinement) and captured.
void BM_Contained_ProductRun(benchmark::State& state) {
    const CaseReplay& replay = k_replays[state.range(0)];
    state.SetLabel(replay.name);
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<ReplaySandbox> sandbox;
        sandbox.emplace(replay.drops);
        support::Command command = product_command(sandbox->home.path());
        command.args(replay_args(replay, sandbox->agent)).current_dir(sandbox->work);
        state.ResumeTiming();

        benchmark::DoNotOptimize(command.run_and_capture());

        state.PauseTiming();
        sandbox.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Contained_ProductRun)
    ->DenseRange(0, k_working_cases - 1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/// One benchmark's medians over the working cases, each printed; none when one did not run.
std::optional<std::vector<double>> case_medians(const bench::MedianReporter& report,
                                                const char* name, const char* what) {
    std::vector<double> medians;
    for (int i = 0; i < k_working_cases; ++i) {
        const auto seconds = report.seconds(std::string(name) + "/" + std::to_string(i));
        if (!seconds) {
            return std::nullopt;
        }
        std::printf("  %s, %-56s %9.3f ms\n", what, k_replays[i].name, *seconds * 1e3);
        medians.push_back(*seconds);
    }
    return medians;
}

std::optional<double> sum_of(const std::optional<std::vector<double>>& medians) {
    if (!medians) {
        return std::nullopt;
    }
    return std::accumulate(medians->begin(), medians->end(), 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    return bench::run_benchmarks(argc, argv, [](const bench::MedianReporter& report) {
        const auto bare = case_medians(report, "BM_Floor_ProductRun", "bare run");
        const auto contained = case_medians(report, "BM_Contained_ProductRun", "as started");
        std::optional<double> longest;
        if (bare) {
            longest = *std::max_element(bare->begin(), bare->end());
        }
        std::printf("  (the two stale-signoff cases also wait 50 ms each for their drop to age)\n");
        bench::print_ratio("suite: ctest -j / longest product run of one case",
                           report.seconds("BM_Suite_CtestParallel"), longest,
                           {bench::GoalKind::at_most, 1.3});
        bench::print_ratio("suite: direct run / sum of all bare product runs",
                           report.seconds("BM_Suite_DirectRun"), sum_of(bare),
                           {bench::GoalKind::at_most, 1.1});
        bench::print_ratio("suite: direct run / sum of product runs as it starts them",
                           report.seconds("BM_Suite_DirectRun"), sum_of(contained),
                           {bench::GoalKind::at_most, 1.1});
        bench::print_ratio("product runs: as the suite starts them / bare", sum_of(contained),
                           sum_of(bare), {});
    });
}
