// The reference vesk against a start of /bin/true, side by side in one run:
//  - a psyche download with two drops pending;
//  - a listener that records one commune present at its start;
//  - the listener's wake-up for a commune drop written while it listens.
// Every run is a bare posix_spawn and waitpid in a fresh sandbox home built by the suite's own
// fixtures; building and removing the sandbox is not timed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bare_process.hpp"
#include "ratio_summary.hpp"
#include "suite_fixtures.hpp"
#include "unique_fd.hpp"

namespace {

using Clock = std::chrono::steady_clock;

/// A fresh sandbox home with <home>/work/.claude, an agent name, and the product's environment.
struct ProductSandbox {
    SandboxHome home = make_sandbox_home();
    fs::path work = home.path() / "work";
    std::string agent = unique_agent_name("bench");

    ProductSandbox() { create_dir_all(work / ".claude"); }

    void drop(std::string_view kind, std::string_view body) const {
        write_file(drop_file_path(work, agent, kind), body);
    }

    /// The product (or another program) started as the cases start it: the sandbox's
    /// environment, <home>/work as working directory, the given standard streams.
    [[nodiscard]] bench::BareSpawnRequest request(const fs::path& program,
                                                  std::vector<std::string> args, int in, int out,
                                                  int err) const {
        // The same entries product_command sets, taken from it.
        const support::Command command = product_command(home.path());
        std::vector<std::string> env;
        for (const auto& [name, value] : command.env_entries()) {
            env.push_back(name + "=" + value);
        }
        return {program, std::move(args), std::move(env), work, in, out, err};
    }
};

enum class Run {
    psyche_download_two_drops,
    listener_records_commune,
    /// The same, into spools that an earlier listener run has set up (not timed).
    listener_records_commune_into_existing_spools,
    bin_true
};

void run_in_fresh_sandbox(benchmark::State& state, Run run) {
    const bench::DevNull null;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<ProductSandbox> sandbox;
        sandbox.emplace();
        bench::BareSpawnRequest request;
        switch (run) {
            case Run::psyche_download_two_drops:
                sandbox->drop("commune", "commune body one");
                sandbox->drop("signoff", "signoff body two");
                request =
                    sandbox->request(suite::product_path, {"live", "psyche-download", sandbox->agent},
                                     null.fd(), null.fd(), null.fd());
                break;
            case Run::listener_records_commune:
                sandbox->drop("commune", "phase 30 scan-emit test body");
                request = sandbox->request(
                    suite::product_path,
                    {"poll", sandbox->agent, "listen", "--setup", "--timeout", "800"}, null.fd(),
                    null.fd(), null.fd());
                break;
            case Run::listener_records_commune_into_existing_spools: {
                const auto setup = sandbox->request(
                    suite::product_path, {"poll", sandbox->agent, "listen", "--setup", "--timeout", "0"},
                    null.fd(), null.fd(), null.fd());
                // A listener with nothing to take times out at once (exit code 3).
                (void)bench::bare_spawn(setup).wait();
                sandbox->drop("commune", "phase 30 scan-emit test body");
                request = sandbox->request(suite::product_path,
                                           {"poll", sandbox->agent, "listen", "--timeout", "800"},
                                           null.fd(), null.fd(), null.fd());
                break;
            }
            case Run::bin_true:
                request = sandbox->request("/bin/true", {}, null.fd(), null.fd(), null.fd());
                break;
        }
        state.ResumeTiming();

        const int code = bench::bare_spawn(request).wait();

        state.PauseTiming();
        sandbox.reset();
        state.ResumeTiming();
        if (code != 0) {
            state.SkipWithError(("exit code " + std::to_string(code)).c_str());
            break;
        }
    }
}

void BM_Product_PsycheDownloadTwoDrops(benchmark::State& state) {
    run_in_fresh_sandbox(state, Run::psyche_download_two_drops);
}
void BM_Product_ListenerRecordsCommune(benchmark::State& state) {
    run_in_fresh_sandbox(state, Run::listener_records_commune);
}
void BM_Product_ListenerRecordsCommuneIntoExistingSpools(benchmark::State& state) {
    run_in_fresh_sandbox(state, Run::listener_records_commune_into_existing_spools);
}
void BM_Product_BinTrue(benchmark::State& state) {
    run_in_fresh_sandbox(state, Run::bin_true);
}
BENCHMARK(BM_Product_PsycheDownloadTwoDrops)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Product_ListenerRecordsCommune)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Product_ListenerRecordsCommuneIntoExistingSpools)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Product_BinTrue)->UseRealTime()->Unit(benchmark::kMillisecond);

/// Reads `fd` until a line starting with `prefix` has arrived, or the stream ends, or `deadline`
/// passes; gives whether the line came. What was read stays in `seen`.
bool read_until_line(int fd, std::string_view prefix, std::string& seen,
                     Clock::time_point deadline) {
    for (;;) {
        for (std::size_t start = 0; start < seen.size();) {
            const std::size_t end = seen.find('\n', start);
            if (end == std::string::npos) {
                break;
            }
            if (std::string_view(seen).substr(start, end - start).starts_with(prefix)) {
                seen.erase(0, end + 1);
                return true;
            }
            start = end + 1;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        seen.append(buffer, static_cast<std::size_t>(got));
    }
}

double median_ms(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2] * 1e3;
}

/// From the start of writing a commune drop while the listener listens (it has printed its
/// LISTENING line) to its PULSE_TRIGGER line, and to its exit.
void BM_Listener_WakeUpOnDrop(benchmark::State& state) {
    const bench::DevNull null;
    std::vector<double> to_trigger;
    std::vector<double> to_exit;
    for (auto _ : state) {
        const ProductSandbox sandbox;
        support::PipeEnds out = support::make_cloexec_pipe();
        bench::BareChild listener = bench::bare_spawn(sandbox.request(
            suite::product_path, {"poll", sandbox.agent, "listen", "--setup", "--timeout", "5000"},
            null.fd(), out.write.get(), null.fd()));
        out.write.reset();

        std::string seen;
        const auto bound = Clock::now() + std::chrono::seconds(5);
        if (!read_until_line(out.read.get(), "LISTENING ", seen, bound)) {
            state.SkipWithError("the listener never printed LISTENING");
            break;
        }
        const Clock::time_point written = Clock::now();
        sandbox.drop("commune", "phase 30 scan-emit test body");
        const bool triggered = read_until_line(out.read.get(), "PULSE_TRIGGER ", seen, bound);
        const Clock::time_point trigger_seen = Clock::now();
        const int code = listener.wait();
        const Clock::time_point exited = Clock::now();
        if (!triggered || code != 0) {
            state.SkipWithError("the listener did not record the drop and exit 0");
            break;
        }
        const std::chrono::duration<double> until_exit = exited - written;
        state.SetIterationTime(until_exit.count());
        to_trigger.push_back(std::chrono::duration<double>(trigger_seen - written).count());
        to_exit.push_back(until_exit.count());
    }
    state.counters["to_trigger_median_ms"] = median_ms(to_trigger);
    state.counters["to_exit_median_ms"] = median_ms(to_exit);
}
BENCHMARK(BM_Listener_WakeUpOnDrop)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_benchmarks(argc, argv, [](const bench::MedianReporter& report) {
        const auto bin_true = report.seconds("BM_Product_BinTrue");
        bench::print_ratio("vesk psyche download, two drops / start of /bin/true",
                           report.seconds("BM_Product_PsycheDownloadTwoDrops"), bin_true,
                           {bench::GoalKind::at_most, 5.0});
        bench::print_ratio("vesk listener records one commune / start of /bin/true",
                           report.seconds("BM_Product_ListenerRecordsCommune"), bin_true,
                           {bench::GoalKind::at_most, 5.0});
        bench::print_ratio(
            "vesk listener records one commune, spools set up before / start of /bin/true",
            report.seconds("BM_Product_ListenerRecordsCommuneIntoExistingSpools"), bin_true,
            {bench::GoalKind::at_most, 5.0});
        const auto trigger = report.counter("BM_Listener_WakeUpOnDrop", "to_trigger_median_ms");
        const auto exit = report.counter("BM_Listener_WakeUpOnDrop", "to_exit_median_ms");
        // Against the 5 ms goal, as a ratio, so that it reads like the others.
        bench::print_ratio("listener wake-up, drop written to PULSE_TRIGGER line / 5 ms",
                           trigger ? std::optional(*trigger / 1e3) : std::nullopt, 5e-3,
                           {bench::GoalKind::at_most, 1.0});
        bench::print_ratio("listener wake-up, drop written to exit / 5 ms",
                           exit ? std::optional(*exit / 1e3) : std::nullopt, 5e-3,
                           {bench::GoalKind::at_most, 1.0});
    });
}
