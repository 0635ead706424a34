// The suite's run pattern against its floor, side by side in one run:
//  - run and capture of a trivial program through support::Command, against a bare posix_spawn
//    and waitpid of the same program;
//  - a 64 MiB output captured from standard error, against a bare loop that reads the same bytes
//    into one buffer reserved to their size beforehand;
//  - the peak memory of one such capture in a fresh process of its own, against the bytes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "bare_process.hpp"
#include "capture_floor.hpp"
#include "command.hpp"
#include "ratio_summary.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* k_trivial_child = BENCH_TRIVIAL_CHILD;
constexpr const char* k_stderr_writer = BENCH_STDERR_WRITER;
constexpr const char* k_peak_memory_probe = BENCH_CAPTURE_PEAK_MEMORY;
constexpr std::size_t k_capture_bytes = std::size_t{64} << 20;

void BM_RunPattern_SupportCommand(benchmark::State& state) {
    for (auto _ : state) {
        support::Command command{k_trivial_child};
        command.timeout(10s);
        const support::RunOutcome outcome = command.run_and_capture();
        if (outcome.exit_code != 0) {
            state.SkipWithError("the trivial child did not exit 0");
            break;
        }
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(BM_RunPattern_SupportCommand)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RunPattern_BareSpawnWait(benchmark::State& state) {
    for (auto _ : state) {
        bench::BareChild child = bench::bare_spawn({.program = k_trivial_child});
        if (child.wait() != 0) {
            state.SkipWithError("the trivial child did not exit 0");
            break;
        }
    }
}
BENCHMARK(BM_RunPattern_BareSpawnWait)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Capture_SupportCommand(benchmark::State& state) {
    for (auto _ : state) {
        support::Command command{k_stderr_writer};
        command.args({std::to_string(k_capture_bytes)}).timeout(60s);
        const support::RunOutcome outcome = command.run_and_capture();
        if (outcome.exit_code != 0 || outcome.stderr_bytes.size() != k_capture_bytes) {
            state.SkipWithError("the capture did not get every byte");
            break;
        }
        benchmark::DoNotOptimize(outcome.stderr_bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_capture_bytes));
}
BENCHMARK(BM_Capture_SupportCommand)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Capture_BareReservedLoop(benchmark::State& state) {
    for (auto _ : state) {
        const bench::CapturedBuffer buffer =
            bench::bare_capture(k_stderr_writer, k_capture_bytes, bench::k_capture_pipe_capacity);
        benchmark::DoNotOptimize(buffer.bytes.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_capture_bytes));
}
BENCHMARK(BM_Capture_BareReservedLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

/// Runs the probe in a fresh process, so that no earlier allocation of ours hides in its peak.
void print_peak_memory(const char* mode, std::size_t bytes = k_capture_bytes) {
    support::Command probe{k_peak_memory_probe};
    probe.args({mode, k_stderr_writer, std::to_string(bytes)}).timeout(60s);
    const support::RunOutcome outcome = probe.run_and_capture();
    if (outcome.exit_code != 0) {
        std::printf("peak memory (%s): probe failed: %s\n", mode, outcome.stderr_bytes.c_str());
        return;
    }
    std::printf("%s", outcome.stdout_bytes.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    return bench::run_benchmarks(argc, argv, [](const bench::MedianReporter& report) {
        bench::print_ratio("run pattern: support::Command / bare spawn+wait",
                           report.seconds("BM_RunPattern_SupportCommand"),
                           report.seconds("BM_RunPattern_BareSpawnWait"),
                           {bench::GoalKind::at_most, 1.2}, "us");
        // A throughput ratio is the inverse of the time ratio: the bare loop's time over ours.
        bench::print_ratio("capture 64 MiB: throughput support/bare = bare time / support time",
                           report.seconds("BM_Capture_BareReservedLoop"),
                           report.seconds("BM_Capture_SupportCommand"),
                           {bench::GoalKind::at_least, 0.8});
        std::printf("\nPeak memory of one 64 MiB capture, each in a fresh process:\n");
        print_peak_memory("support");
        print_peak_memory("bare");
        std::printf("\nPeak memory of a 256 MiB flood against the 64 MiB capture cap:\n");
        print_peak_memory("support", std::size_t{256} << 20);
    });
}
