/*
 * Runs the registered benchmarks, collects their times and counters by name, and prints pairs of
 * medians as ratios. The reporter still prints the usual console output while it files each run;
 * once all have finished, the summarize callback reads the medians back and passes them to
 * print_ratio. A missing figure travels as an empty optional and ends as "not measured".
 */
#include "ratio_summary.hpp"

#include <algorithm>
#include <cstdio>

namespace bench {
namespace {

// Needs at least one value; both callers check first. An even count averages the middle two: 1, 2,
// 3, 4 gives 2.5.
double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

void MedianReporter::ReportRuns(const std::vector<Run>& reports) {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
        if (run.error_occurred) {
            continue;
        }
        const std::string& args = run.run_name.args;
        // The key leaves out suffixes such as "/real_time", so lookups use the bare function name,
        // plus "/" and the arguments if there are any.
        Figures& figures = m_figures[args.empty() ? run.run_name.function_name
                                                  : run.run_name.function_name + "/" + args];
        // Times arrive per iteration in the benchmark's own unit; 250 in milliseconds is divided
        // by 1e3 to give 0.25 s.
        const double seconds =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        if (run.run_type == Run::RT_Aggregate) {
            if (run.aggregate_name == "median") {
                figures.median_seconds = seconds;
                for (const auto& [name, value] : run.counters) {
                    figures.median_counters[name] = value.value;
                }
            }
            // Mean, deviation and other aggregates must not mix with the samples of single
            // repetitions.
            continue;
        }
        figures.seconds.push_back(seconds);
        for (const auto& [name, value] : run.counters) {
            figures.counters[name].push_back(value.value);
        }
    }
}

std::optional<double> MedianReporter::seconds(const std::string& name) const {
    const auto it = m_figures.find(name);
    if (it == m_figures.end()) {
        return std::nullopt;
    }
    // The library's own median goes first; the samples serve only when no median aggregate was
    // reported.
    if (it->second.median_seconds) {
        return it->second.median_seconds;
    }
    if (it->second.seconds.empty()) {
        return std::nullopt;
    }
    return median_of(it->second.seconds);
}

std::optional<double> MedianReporter::counter(const std::string& name,
                                              const std::string& counter_name) const {
    const auto it = m_figures.find(name);
    if (it == m_figures.end()) {
        return std::nullopt;
    }
    if (const auto median = it->second.median_counters.find(counter_name);
        median != it->second.median_counters.end()) {
        return median->second;
    }
    const auto samples = it->second.counters.find(counter_name);
    if (samples == it->second.counters.end() || samples->second.empty()) {
        return std::nullopt;
    }
    return median_of(samples->second);
}

bool print_ratio(const std::string& label, std::optional<double> numerator,
                 std::optional<double> denominator, Goal goal, const std::string& unit) {
    // Returns true, so a benchmark that was skipped does not count as a missed goal.
    if (!numerator || !denominator || *denominator <= 0) {
        std::printf("%-58s not measured\n", label.c_str());
        return true;
    }
    // Scales only the printed times; any unit but "ms" and "us" prints plain seconds. The ratio
    // comes from the unscaled values: 0.012 s over 0.003 s prints as 12.000 ms / 3.000 ms = 4.000,
    // which meets an at_most goal of 5.
    const double scale = unit == "ms" ? 1e3 : unit == "us" ? 1e6 : 1.0;
    const double ratio = *numerator / *denominator;
    const bool met = goal.kind == GoalKind::none ||
                     (goal.kind == GoalKind::at_most ? ratio <= goal.limit : ratio >= goal.limit);
    std::printf("%-58s %10.3f %s / %10.3f %s = %6.3f", label.c_str(), *numerator * scale,
                unit.c_str(), *denominator * scale, unit.c_str(), ratio);
    if (goal.kind != GoalKind::none) {
        std::printf("  (goal %s %.2f: %s)",
                    goal.kind == GoalKind::at_most ? "<=" : ">=", goal.limit,
                    met ? "met" : "MISSED");
    }
    std::printf("\n");
    return met;
}

int run_benchmarks(int argc, char** argv,
                   const std::function<void(const MedianReporter&)>& summarize) {
    // Defaults first, so that the same flags given on the command line win.
    std::vector<char*> args{argv[0]};
    // Named strings, because the argument array holds mutable pointers into them.
    std::string repetitions = "--benchmark_repetitions=5";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_display_aggregates_only=true";
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
    args.push_back(aggregates.data());
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    // Taken before the closing null is added, so the count leaves it out. Initialize then lowers
    // it as it removes the flags it knows, and whatever remains besides the program name is
    // unrecognized.
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 2;
    }
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nSide by side (medians):\n");
    summarize(reporter);
    benchmark::Shutdown();
    // Goals do not affect the exit code, as summarize returns nothing.
    return 0;
}

}  // namespace bench
