#include "product_run.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "containment.hpp"
#include "path_text.hpp"
#include "platform_signals.hpp"
#include "process_bound.hpp"
#include "product_path.hpp"
#include "sandbox_home.hpp"
#include "text.hpp"
#include "writable_dirs.hpp"

namespace suite {

namespace fs = std::filesystem;

// Product command

support::Command product_command(const fs::path& home) {
    // Paths pass as UTF-8 on every platform (path::string() may give a code page on Windows).
    support::Command command{support::path_of_text(product_path)};
    command.env("HOME", support::path_text(home))
        .env("USERPROFILE", support::path_text(home))
        .env("ZOR_HOME", support::path_text(home / ".zor"))
        .env("ZOR_TRAMPOLINE_GUARD", "1")
        // Not one of the product's own variables: its temporary files then land in the
        // sandbox, the one place it may write to, and are removed with it.
        .env("TMPDIR", support::path_text(sandbox_tmp_dir(home)));
    // Whatever the product does, it writes only into its sandbox (and the directories of
    // FILE_DROP_SUITE_WRITABLE_DIRS, which the confinement adds itself), where the kernel offers
    // Landlock.
    command.confine_writes({home});
    // A product that writes without end (an append in a loop) fills a file only up to this;
    // past it the write fails and the writer gets SIGXFSZ, so the case ends with the disk
    // spared. The suite reads no file larger than 128 MiB, so a correct product never comes
    // near it.
    command.file_size_limit(k_product_file_size_limit);
    // A product that forks without end gets EAGAIN past this, and the user's other processes
    // keep their room: by a pids cgroup of its own where the suite can make one, else by
    // RLIMIT_NPROC, which does not bind root (its products then end with their namespace at the
    // limit).
    command.process_headroom(support::k_product_process_headroom);
    return command;
}

support::RunOutcome run_product(const support::Command& command, std::string_view failure_text,
                                std::source_location where) {
    // The runner reads FILE_DROP_SUITE_WRITABLE_DIRS only as it starts the product, where a
    // setting it refuses would read as a product that failed to start: the case names the
    // setting instead, before anything starts.
    try {
        static_cast<void>(support::extra_writable_dirs());
    } catch (const std::system_error& error) {
        throw StepFailure(error.what(), where);
    }
    try {
        return command.run_and_capture();
    } catch (const std::system_error& error) {
        throw StepFailure(fmt::format("{}: {}", failure_text, error.what()), where);
    }
}

namespace {

/// What a note adds after the signal when the kernel's out-of-memory killer sent it: a SIGKILL
/// reads like any other without it, and a reader would look for who sent it.
std::string memory_kill_clause(support::MemoryKill kill) {
    switch (kill) {
        case support::MemoryKill::yes:
            return ": the kernel's out-of-memory killer ended it (the count of such kills in the "
                   "suite's cgroup rose during the run)";
        case support::MemoryKill::probably:
            return ": probably the kernel's out-of-memory killer ended it (the system's count of "
                   "such "
                   "kills rose during the run; another process may have been the one killed)";
        case support::MemoryKill::not_seen:
            break;
    }
    return {};
}

}  // namespace

std::optional<std::string> why_no_exit_code(const support::RunOutcome& outcome,
                                            std::chrono::seconds limit) {
    if (outcome.exit_code) {
        return std::nullopt;
    }
    if (outcome.hit_time_limit) {
        return fmt::format("vesk was killed at the {} s limit", limit.count());
    }
    if (outcome.term_signal) {
        const char* name = support::signal_abbreviation(*outcome.term_signal);
        const std::string ended =
            fmt::format("vesk was ended by signal {} ({})", *outcome.term_signal,
                        name != nullptr ? fmt::format("SIG{}", name) : "unknown signal");
        return ended + memory_kill_clause(outcome.memory_kill);
    }
    return "vesk ended without an exit code, and the runner saw no signal";
}

std::optional<std::string> process_bound_note(const support::RunOutcome& outcome) {
    if (outcome.forks_refused_at_bound == 0) {
        return std::nullopt;
    }
    return fmt::format(
        "vesk reached its bound of {} processes: {} of its forks were refused with EAGAIN (the "
        "count of its pids cgroup)",
        outcome.pids_bound, outcome.forks_refused_at_bound);
}

std::optional<std::string> crash_of(const support::RunOutcome& outcome) {
    if (!outcome.exit_code) {
        return std::nullopt;
    }
    const char* name = support::crash_name(*outcome.exit_code);
    if (name == nullptr) {
        return std::nullopt;
    }
    return fmt::format("vesk crashed: {} (exit code 0x{:08X})", name,
                       static_cast<std::uint32_t>(*outcome.exit_code));
}

std::optional<std::string> confinement_note(bool failed) {
    const auto [abi, read_only_host] = support::write_layers();
    if (abi == 0 && !read_only_host) {
        return std::nullopt;
    }
    if (!failed) {
        return "vesk could write only inside its sandbox";
    }
    const std::string layers =
        !read_only_host ? fmt::format("Landlock ABI {}", abi)
        : abi > 0       ? fmt::format("the host read-only to it, and Landlock ABI {}", abi)
                        : std::string("the host read-only to it");
    return fmt::format(
        "vesk could write only inside its sandbox ({}): writes elsewhere are refused with {}; {} "
        "names directories it may write to as well",
        layers,
        read_only_host ? "a read-only file system or a permission error" : "a permission error",
        support::k_writable_dirs_variable);
}

namespace {

/// A word of a note as it stands when nothing in it could be misread, else quoted and escaped.
std::string note_word(std::string_view word) {
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_-+.,/:@=%") == std::string_view::npos;
    return plain ? std::string(word) : support::quoted_single_line(support::lossy_utf8(word));
}

}  // namespace

std::string run_note(const support::Invocation& invocation) {
    std::string note = "vesk ran as: " + note_word(invocation.program);
    for (const std::string& arg : invocation.args) {
        note += " " + note_word(arg);
    }
    if (!invocation.working_dir.empty()) {
        note += " in " + note_word(invocation.working_dir);
    }
    if (!invocation.env.empty()) {
        note += ", with";
        for (const auto& [name, value] : invocation.env) {
            note += " " + note_word(name + "=" + value);
        }
    }
    return note;
}

std::string output_note(std::string_view stream_name, std::string_view bytes,
                        std::uint64_t dropped) {
    if (bytes.empty() && dropped == 0) {
        return fmt::format("vesk's {}: (empty)", stream_name);
    }
    return fmt::format("vesk's {}:\n{}", stream_name, shown(text_of(bytes), dropped));
}

std::vector<RunNote> run_notes_of(const support::RunOutcome& outcome, std::chrono::seconds limit) {
    std::vector<RunNote> notes;
    if (auto why = why_no_exit_code(outcome, limit)) {
        notes.push_back({std::move(*why), std::nullopt});
    }
    if (auto bound = process_bound_note(outcome)) {
        notes.push_back({std::move(*bound), std::nullopt});
    }
    if (auto crash = crash_of(outcome)) {
        notes.push_back({std::move(*crash), std::nullopt});
    }
    notes.push_back({run_note(outcome.invocation), std::nullopt});
    notes.push_back({output_note("standard output", outcome.stdout_bytes, outcome.stdout_dropped),
                     Output::standard_output});
    notes.push_back({output_note("standard error", outcome.stderr_bytes, outcome.stderr_dropped),
                     Output::standard_error});
    const bool failed = outcome.exit_code.value_or(1) != 0;
    if (auto confined = confinement_note(failed)) {
        notes.push_back({std::move(*confined), std::nullopt});
    }
    return notes;
}

bool kept_whole(const support::RunOutcome& outcome, Output stream) {
    return (stream == Output::standard_output ? outcome.stdout_dropped : outcome.stderr_dropped) ==
           0;
}

std::string cannot_judge(const support::RunOutcome& outcome, Output stream) {
    const bool out = stream == Output::standard_output;
    const std::uint64_t dropped = out ? outcome.stdout_dropped : outcome.stderr_dropped;
    const std::size_t kept = out ? outcome.stdout_bytes.size() : outcome.stderr_bytes.size();
    return fmt::format(
        "cannot judge {}: the product wrote {} bytes, more than the {} MiB the suite keeps ({} "
        "bytes not kept)",
        out ? "standard output" : "standard error", kept + dropped,
        support::k_default_capture_cap >> 20, dropped);
}

}  // namespace suite
