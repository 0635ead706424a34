// What containing a product costs, one run of a trivial program per iteration, side by side:
//  - support::Command without a PID namespace (the fallback: a process group of its own and the
//    orphan sweep), with one (the namespace's init starts the product), and with one and write
//    confinement, when the kernel offers Landlock;
//  - the floor of the namespace runner: a bare clone into a fresh PID namespace whose first
//    process execs the program at once, and a wait for it.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "command.hpp"
#include "containment.hpp"
#include "pid_namespace.hpp"
#include "ratio_summary.hpp"
#include "temp_dir.hpp"
#include "write_confinement.hpp"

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

void BM_Containment_PidNamespaceConfined(benchmark::State& state) {
    const support::TempDir writable = support::TempDir::create("bench-confined-");
    if (!support::pid_namespaces_available() ||
        !support::WriteConfinement::build({writable.path()})) {
        state.SkipWithError("no PID namespaces or no Landlock here");
        return;
    }
    support::Command command{k_trivial_child};
    command.confine_writes({writable.path()});
    run_trivial(state, std::move(command));
}
BENCHMARK(BM_Containment_PidNamespaceConfined)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Containment_BareNamespaceSpawn(benchmark::State& state) {
    char* const argv[] = {const_cast<char*>(k_trivial_child), nullptr};
    for (auto _ : state) {
        const pid_t pid = support::clone_process(support::isolation().clone_flags);
        if (pid == 0) {
            ::execve(k_trivial_child, argv, environ);
            ::_exit(127);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || status != 0) {
            state.SkipWithError("the bare namespace spawn failed");
            break;
        }
    }
}
BENCHMARK(BM_Containment_BareNamespaceSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_benchmarks(argc, argv, [](const bench::MedianReporter& report) {
        bench::print_ratio("namespace runner / process-group runner",
                           report.seconds("BM_Containment_PidNamespace"),
                           report.seconds("BM_Containment_ProcessGroup"), {}, "us");
        bench::print_ratio("namespace runner / bare spawn in a fresh PID namespace",
                           report.seconds("BM_Containment_PidNamespace"),
                           report.seconds("BM_Containment_BareNamespaceSpawn"), {}, "us");
        bench::print_ratio("namespace runner with confinement / without",
                           report.seconds("BM_Containment_PidNamespaceConfined"),
                           report.seconds("BM_Containment_PidNamespace"), {}, "us");
    });
}
