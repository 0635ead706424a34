// Captures one output of a given size, either through support::Command or with the bare reserved
// loop, and prints the process's peak resident memory against the bytes captured. It runs as a
// process of its own so that nothing else it did can raise the peak.
//
// Past support::Command's capture cap (64 MiB) the rest is read and only counted, so with more
// bytes than that the peak must stay near the cap however much is written.
//
// Usage: capture_peak_memory support|bare <writer> <bytes>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "capture_floor.hpp"
#include "command.hpp"

namespace {

/// A "Vm...:  <n> kB" field of /proc/self/status, in bytes; 0 when it is missing.
std::size_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            std::size_t kib = 0;
            const char* first = line.data() + field.size() + 1;
            while (*first == ' ' || *first == '\t') {
                ++first;
            }
            std::from_chars(first, line.data() + line.size(), kib);
            return kib * 1024;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: capture_peak_memory support|bare <writer> <bytes>\n", stderr);
        return 2;
    }
    const std::string_view mode(argv[1]);
    const std::string_view size_text(argv[3]);
    std::size_t bytes = 0;
    std::from_chars(size_text.data(), size_text.data() + size_text.size(), bytes);

    const std::size_t rss_before = status_bytes("VmRSS");
    std::size_t captured = 0;
    std::size_t expected = bytes;
    if (mode == "support") {
        support::Command command{argv[2]};
        command.args({std::string(size_text)}).timeout(std::chrono::seconds(60));
        const support::RunOutcome outcome = command.run_and_capture();
        captured = outcome.stderr_bytes.size();
        expected = std::min(bytes, support::k_default_capture_cap);
        if (captured + outcome.stderr_dropped != bytes) {
            std::fputs("capture_peak_memory: bytes were lost, not just dropped\n", stderr);
            return 1;
        }
    } else if (mode == "bare") {
        captured = bench::bare_capture(argv[2], bytes, bench::k_capture_pipe_capacity).size;
    } else {
        std::fputs("capture_peak_memory: mode must be support or bare\n", stderr);
        return 2;
    }
    // The buffer has been released by now; VmHWM keeps its high-water mark.
    const std::size_t peak = status_bytes("VmHWM");
    const double mib = 1024.0 * 1024.0;
    std::printf(
        "  %-8s captured %.1f MiB of %.1f MiB written; peak RSS %.1f MiB, %.1f MiB above the "
        "%.1f MiB before the capture: %.3f times the bytes kept\n",
        std::string(mode).c_str(), static_cast<double>(captured) / mib,
        static_cast<double>(bytes) / mib,
        static_cast<double>(peak) / mib, static_cast<double>(peak - rss_before) / mib,
        static_cast<double>(rss_before) / mib,
        captured > 0 ? static_cast<double>(peak - rss_before) / static_cast<double>(captured) : 0);
    return captured == expected ? 0 : 1;
}
