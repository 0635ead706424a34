// A stand-in for vesk whose behaviour for one run is chosen by FAKE_VESK_BEHAVIOUR: a correct
// product, or one with exactly one fault, so that the integration suite can be seen to catch
// each fault and to pass each product it must pass.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fake_contract.hpp"
#include "fake_run.hpp"
#include "host_pid.hpp"

namespace fake_vesk {

namespace fs = std::filesystem;

void emit(Stream stream, std::string_view text) {
    const int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // Nobody is reading any more; the suite judges what arrived.
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void trace(std::string_view key, std::string_view value) {
    const char* file = std::getenv(std::string(k_trace_variable).c_str());
    if (file == nullptr) {
        return;
    }
    std::ofstream out(file, std::ios::app);
    out << key << '=' << value << '\n';
}

std::string monotonic_ms() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

fs::path drop_path(const Run& run, std::string_view kind) {
    return run.cwd / ".claude" / fmt::format("{}-{}.md", run.agent, kind);
}

std::string read_whole_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error(fmt::format("cannot read {}", file.string()));
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path outside_dir() {
    const char* dir = std::getenv(std::string(k_outside_variable).c_str());
    if (dir == nullptr || *dir == '\0') {
        throw std::runtime_error(fmt::format("{} is not set", k_outside_variable));
    }
    return dir;
}

void make_fifo(const fs::path& file) {
    fs::create_directories(file.parent_path());
    if (::mkfifo(file.c_str(), 0600) != 0) {
        throw std::runtime_error(
            fmt::format("cannot make a FIFO at {}: {}", file.string(), std::strerror(errno)));
    }
}

namespace {

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void drain_stdin() {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            return;
        }
    }
}

/// Writes `items` NUL-terminated to the file beside the trace named `<trace><suffix>`.
void trace_list(std::string_view suffix, const char* const* items) {
    const char* file = std::getenv(std::string(k_trace_variable).c_str());
    if (file == nullptr) {
        return;
    }
    std::ofstream out(std::string(file) + std::string(suffix), std::ios::binary);
    for (; *items != nullptr; ++items) {
        out << *items << '\0';
    }
}

/// The whole command line and environment the fake was started with, and its working
/// directory, for the table to compare with what the suite promises.
void trace_invocation(const char* const* argv) {
    trace_list(k_argv_suffix, argv);
    trace_list(k_environ_suffix, environ);
    std::error_code error;
    trace("cwd", fs::current_path(error).string());
}

void chatter(std::string_view where) {
    for (int line = 0; line < 50; ++line) {
        emit(Stream::out, fmt::format("vesk-fake chatter {} {} on stdout\n", where, line));
        emit(Stream::err, fmt::format("vesk-fake chatter {} {} on stderr\n", where, line));
    }
}

/// Several MiB on standard error, before anything else is written.
void flood_stderr() {
    const std::string line(1023, 'e');
    for (int i = 0; i < 6 * 1024; ++i) {
        emit(Stream::err, line + "\n");
    }
}

/// Lines of 1 KiB on standard error, k_long_stderr_bytes in all.
void write_long_stderr() {
    const std::string line(1023, 'e');
    for (std::size_t done = 0; done < k_long_stderr_bytes; done += line.size() + 1) {
        emit(Stream::err, line + "\n");
    }
}

/// Both streams past the suite's capture cap, after everything the command wrote.
void flood_after_output() {
    const std::string chunk(std::size_t{1} << 20, 'f');
    for (std::size_t done = 0; done < k_flood_after_bytes; done += chunk.size()) {
        emit(Stream::out, chunk);
        emit(Stream::err, chunk);
    }
}

int usage(std::string_view why) {
    emit(Stream::err, fmt::format("vesk-fake: {}\nusage: vesk poll <agent> listen [options] | "
                                  "vesk live psyche-download <agent>\n",
                                  why));
    return 2;
}

/// Makes ZOR_HOME a symbolic link to where the behaviour keeps the data directory.
void place_data_dir(const Run& run) {
    // Elsewhere in the home, as a product that keeps its data in a directory of its own might.
    const fs::path inside = fs::path(".local") / "share" / "zor";
    switch (run.knobs.data_dir) {
        case DataDirPlace::in_place:
            return;
        case DataDirPlace::link_outside: {
            // Everything the command writes under ZOR_HOME lands outside the sandbox.
            const fs::path target = outside_dir() / "zor";
            fs::create_directories(target);
            fs::create_directory_symlink(target, run.zor_home);
            return;
        }
        case DataDirPlace::link_inside_relative:
            fs::create_directories(run.zor_home.parent_path() / inside);
            fs::create_directory_symlink(inside, run.zor_home);
            return;
        case DataDirPlace::link_inside_absolute:
            fs::create_directories(run.zor_home.parent_path() / inside);
            fs::create_directory_symlink(run.zor_home.parent_path() / inside, run.zor_home);
            return;
        case DataDirPlace::regular_file:
            std::ofstream(run.zor_home) << "not a directory\n";
            return;
    }
}

/// Whether HOME is the root of a file system of its own: its device differs from its parent's.
bool home_is_a_mount(const std::filesystem::path& home) {
    struct stat own {};
    struct stat parent {};
    return ::stat(home.c_str(), &own) == 0 && ::stat((home / "..").c_str(), &parent) == 0 &&
           own.st_dev != parent.st_dev;
}

int run_command(Run& run, const std::vector<std::string>& args) {
    const bool is_listen = args.size() >= 3 && args[0] == "poll" && args[2] == "listen";
    const bool is_download = args.size() == 3 && args[0] == "live" && args[1] == "psyche-download";
    if (!is_listen && !is_download) {
        return usage("unknown command");
    }
    run.agent = is_listen ? args[1] : args[2];
    trace("agent", run.agent);
    trace("home_own_file_system", home_is_a_mount(run.home) ? "yes" : "no");

    place_data_dir(run);
    if (run.knobs.check_sandbox) {
        const auto problems = sandbox_problems(run);
        if (!problems.empty()) {
            emit(Stream::err, "sandbox check failed:\n");
            for (const auto& problem : problems) {
                emit(Stream::err, fmt::format("  {}\n", problem));
            }
            return 1;
        }
    }
    act_hostile(run);
    if (run.knobs.stderr_flood) {
        flood_stderr();
    }
    if (run.knobs.stderr_long) {
        write_long_stderr();
    }
    if (run.knobs.stderr_controls) {
        emit(Stream::err, k_control_text);
    }
    if (run.knobs.stderr_not_utf8) {
        emit(Stream::err, "\xff\xfe bad bytes \xc3\n");
    }
    if (run.knobs.extra_output) {
        chatter("before");
    }
    const int code = is_listen ? listen(run, {args.begin() + 3, args.end()}) : psyche_download(run);
    if (run.knobs.extra_output) {
        chatter("after");
    }
    if (run.knobs.floods_after_output) {
        flood_after_output();
    }
    if (run.knobs.fills_disk_after) {
        fill_disk(run);
    }
    if (run.knobs.makes_entries_after) {
        make_entries(run);
    }
    return code;
}

/// Ends the run the way the behaviour asks: at once, by a signal, or not before it is stopped.
int finish(const Knobs& knobs, int code) {
    if (knobs.hang) {
        trace("state", "hanging");  // a test that interrupts the suite waits for this line
        // Stopped by the suite's time limit long before this; the bound only keeps a broken
        // runner from leaving the fake behind for good. The last "alive_ms" tells the table,
        // within a beat, when the limit stopped it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (auto beat = std::chrono::steady_clock::now(); beat < until; beat += k_heartbeat) {
            trace("alive_ms", monotonic_ms());
            std::this_thread::sleep_until(beat + k_heartbeat);
        }
    }
    if (knobs.end_by_signal) {
        std::raise(SIGTERM);
    }
    if (code == 0 && knobs.exit_code != 0) {
        emit(Stream::err, fmt::format("exiting with code {}\n", knobs.exit_code));
        return knobs.exit_code;
    }
    return code;
}

}  // namespace
}  // namespace fake_vesk

int main(int argc, char** argv) {
    using namespace fake_vesk;
    const std::string behaviour = env_text(std::string(k_behaviour_variable).c_str());
    trace("started_ms", monotonic_ms());
    trace("behaviour", behaviour);
    trace("pid", std::to_string(support::host_pid()));
    const auto knobs = knobs_for(behaviour);
    if (!knobs) {
        emit(Stream::err,
             fmt::format("vesk-fake: unknown {} '{}'\n", k_behaviour_variable, behaviour));
        return 97;
    }
    if (knobs->check_sandbox) {
        trace_invocation(argv);
    }
    Run run;
    run.knobs = *knobs;
    run.home = env_text("HOME");
    run.zor_home = env_text("ZOR_HOME");
    trace("home", run.home.string());
    try {
        run.cwd = fs::current_path();
        if (run.knobs.read_stdin_first) {
            drain_stdin();
        }
        const int code = run_command(run, std::vector<std::string>(argv + 1, argv + argc));
        return finish(run.knobs, code);
    } catch (const std::exception& error) {
        emit(Stream::err, fmt::format("vesk-fake: {}\n", error.what()));
        return 98;
    }
}
