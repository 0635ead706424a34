// What containing a product costs, one run of a trivial program per iteration, side by side:
//  - a product run as the suite starts one: support::Command with confine_writes, a file-size
//    limit and the process headroom, so the child gets every namespace of isolation(), the
//    read-only view of the host, the init and the product's parent, every step before its exec,
//    write confinement and its process bound (a pids cgroup of its own where one can be made);
//  - its floor: a bare clone with the same clone flags whose child execs the program at once,
//    and a wait for it (no identity maps, no view, no init);
//  - support::Command for a child that is not a product, in a PID namespace (plain_clone_flags)
//    and without one (the fallback: a process group of its own and the orphan sweep).

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "command.hpp"
#include "containment.hpp"
#include "pid_namespace.hpp"
#include "process_bound.hpp"
#include "ratio_summary.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* k_trivial_child = BENCH_TRIVIAL_CHILD;

void run_trivial(benchmark::State& state, support::Command command) {
    command.timeout(10s);
    for (auto _ : state) {
        const support::RunOutcome outcome = command.run_and_capture();
        if (outcome.exit_code != 0) {
            state.SkipWithError("the trivial child did not exit 0");
            break;
        }
        benchmark::DoNotOptimize(outcome);
    }
}

void BM_Containment_ProcessGroup(benchmark::State& state) {
    support::Command command{k_trivial_child};
    command.pid_namespace(false);
    run_trivial(state, std::move(command));
}
BENCHMARK(BM_Containment_ProcessGroup)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Containment_PidNamespace(benchmark::State& state) {
    if (!support::pid_namespaces_available()) {
        state.SkipWithError("no PID namespaces here");
        return;
    }
    run_trivial(state, support::Command{k_trivial_child});
}
BENCHMARK(BM_Containment_PidNamespace)->UseRealTime()->Unit(benchmark::kMicrosecond);

/// The suite's own limit for a product's files (1 GiB), so that its step is timed too.
constexpr std::uint64_t k_product_file_size_limit = std::uint64_t{1} << 30;

/// A product run, with the process bound the suite gives each product (`bounded`) or without.
void run_product(benchmark::State& state, bool bounded) {
    const support::TempDir writable = support::TempDir::create("bench-confined-");
    if (!support::pid_namespaces_available()) {
        state.SkipWithError("no PID namespaces here");
        return;
    }
    support::Command command{k_trivial_child};
    command.confine_writes({writable.path()}).file_size_limit(k_product_file_size_limit);
    if (bounded) {
        command.process_headroom(support::k_product_process_headroom);
    }
    run_trivial(state, std::move(command));
}

void BM_Containment_ProductRun(benchmark::State& state) {
    run_product(state, true);
}
BENCHMARK(BM_Containment_ProductRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same without the process bound: what the pids cgroup (where one is made) or the rlimit
// adds is the difference.
void BM_Containment_ProductRunWithoutProcessBound(benchmark::State& state) {
    run_product(state, false);
}
BENCHMARK(BM_Containment_ProductRunWithoutProcessBound)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_Containment_BareClone(benchmark::State& state) {
    if (!support::pid_namespaces_available()) {
        state.SkipWithError("no PID namespaces here");
        return;
    }
    char* const argv[] = {const_cast<char*>(k_trivial_child), nullptr};
    for (auto _ : state) {
        const pid_t pid = support::clone_process(support::isolation().clone_flags);
        if (pid == 0) {
            ::execve(k_trivial_child, argv, environ);
            ::_exit(127);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || status != 0) {
            state.SkipWithError("the bare clone failed");
            break;
        }
    }
}
BENCHMARK(BM_Containment_BareClone)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_benchmarks(argc, argv, [](const bench::MedianReporter& report) {
        bench::print_ratio("product run / bare clone with the same flags",
                           report.seconds("BM_Containment_ProductRun"),
                           report.seconds("BM_Containment_BareClone"),
                           {bench::GoalKind::at_most, 1.5}, "us");
        bench::print_ratio("product run without its process bound / bare clone",
                           report.seconds("BM_Containment_ProductRunWithoutProcessBound"),
                           report.seconds("BM_Containment_BareClone"), {}, "us");
        bench::print_ratio("namespace runner (not a product) / process-group runner",
                           report.seconds("BM_Containment_PidNamespace"),
                           report.seconds("BM_Containment_ProcessGroup"), {}, "us");
    });
}
