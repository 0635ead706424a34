// What write confinement costs a run: building the Landlock rule set in the parent (once per
// run), and fork + restrict_self + _exit in the child against a plain fork + _exit.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ratio_summary.hpp"
#include "temp_dir.hpp"
#include "write_confinement.hpp"

namespace {

/// Forks a child that runs `in_child` and then _exits with what it gave; waits for it.
template <typename InChild>
void fork_and_wait(benchmark::State& state, InChild in_child) {
    // The child is a copy of the whole benchmark process, so the fork's cost depends on that
    // process as well as on `in_child`.
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    // _exit rather than exit: the child runs no atexit handlers and does not flush a second copy
    // of the parent's buffered output.
    if (pid == 0) {
        ::_exit(in_child());
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended; without the retry, `status`
    // would be read unset and the child left unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
    }
    // WEXITSTATUS means something only after a normal exit, so a child killed by a signal is
    // caught by the first test.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("the child failed");
    }
}

void BM_WriteConfinement_Build(benchmark::State& state) {
    const auto dir = support::TempDir::create("bench-confinement-");
    if (support::landlock_abi() == 0) {
        state.SkipWithError("no Landlock on this kernel");
        return;
    }
    for (auto _ : state) {
        const auto confinement = support::WriteConfinement::build({dir.path()});
        benchmark::DoNotOptimize(confinement->abi());
    }
}
BENCHMARK(BM_WriteConfinement_Build)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WriteConfinement_ForkRestrictExit(benchmark::State& state) {
    const auto dir = support::TempDir::create("bench-confinement-");
    // Built once, outside the timed loop, so that only fork, restrict_self and _exit are measured.
    const auto confinement = support::WriteConfinement::build({dir.path()});
    if (!confinement) {
        state.SkipWithError("no Landlock on this kernel");
        return;
    }
    for (auto _ : state) {
        // The restriction is applied in the child because Landlock cannot be lifted again and
        // would otherwise bind the benchmark process itself. What restrict_self gives becomes the
        // exit code, where 0 passes.
        fork_and_wait(state, [&] { return confinement->restrict_self(); });
    }
}
BENCHMARK(BM_WriteConfinement_ForkRestrictExit)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WriteConfinement_ForkExit(benchmark::State& state) {
    for (auto _ : state) {
        fork_and_wait(state, [] { return 0; });
    }
}
BENCHMARK(BM_WriteConfinement_ForkExit)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_benchmarks(argc, argv, [](const bench::MedianReporter& report) {
        // The empty Goal has kind none, so neither ratio is held to a limit.
        bench::print_ratio("confinement: fork + restrict_self + _exit / fork + _exit",
                           report.seconds("BM_WriteConfinement_ForkRestrictExit"),
                           report.seconds("BM_WriteConfinement_ForkExit"), {}, "us");
        bench::print_ratio("confinement: build() / fork + _exit",
                           report.seconds("BM_WriteConfinement_Build"),
                           report.seconds("BM_WriteConfinement_ForkExit"), {}, "us");
    });
}
