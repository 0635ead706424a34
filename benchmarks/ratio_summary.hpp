#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

/// Which way a ratio has to go to meet its goal.
enum class GoalKind { at_most, at_least, none };

/// A ratio of two measured figures and the goal it is held to.
struct Goal {
    GoalKind kind = GoalKind::none;
    double limit = 0;
};

/// The console reporter, which also keeps each benchmark's median real time and median counters
/// so that the pairs can be set side by side after the run.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& reports) override;

    /// Median real time of one benchmark (by its function name, with "/<args>" when it has
    /// arguments), in seconds; none when it did not
    /// run (filtered out, or it failed).
    [[nodiscard]] std::optional<double> seconds(const std::string& name) const;
    /// Median of one of its counters.
    [[nodiscard]] std::optional<double> counter(const std::string& name,
                                                const std::string& counter_name) const;

  private:
    struct Figures {
        std::vector<double> seconds;
        std::map<std::string, std::vector<double>> counters;
        std::optional<double> median_seconds;
        std::map<std::string, double> median_counters;
    };
    std::map<std::string, Figures> m_figures;
};

/// Prints "label: a / b = ratio (goal ...: met|MISSED)" and returns whether the goal holds; a
/// missing figure prints "not measured" and counts as held, so a filtered run does not fail.
bool print_ratio(const std::string& label, std::optional<double> numerator,
                 std::optional<double> denominator, Goal goal, const std::string& unit = "ms");

/// Runs the registered benchmarks and then `summarize` with the reporter. Unless the command line
/// says otherwise, every benchmark runs in 5 repetitions, interleaved in random order with the
/// others so that a pair sees the same machine, and only the aggregates are shown.
int run_benchmarks(int argc, char** argv,
                   const std::function<void(const MedianReporter&)>& summarize);

}  // namespace bench
