// The fake's psyche download: prints one section per pending drop and appends the same sections
// to the agent's live context file, leaving the drops in place, each with the fault its knobs
// ask for.

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "fake_contract.hpp"
#include "fake_run.hpp"

namespace fake_vesk {
namespace {

namespace fs = std::filesystem;

// One drop as read from disk. `kind` finds the drop's file and names its trace key, while `title`
// is the spelling most header forms print.
struct Drop {
    std::string kind;   // "commune" or "signoff"
    std::string title;  // "Commune" or "Signoff"
    std::string body;
    std::string written;  // the drop's last write, as the header shows it
};

// Commune comes before signoff whenever both exist, and render() relies on that order. A drop with
// no file is skipped, so the result holds zero to two entries.
std::vector<Drop> pending_drops(const Run& run) {
    std::vector<Drop> drops;
    for (const auto& [kind, title] : {std::pair{"commune", "Commune"}, {"signoff", "Signoff"}}) {
        const fs::path file = drop_path(run, kind);
        if (!fs::exists(file)) {
            continue;
        }
        // Cut to whole seconds so that neither the header nor the trace carries a fraction.
        const auto written = std::chrono::time_point_cast<std::chrono::seconds>(
            std::chrono::file_clock::to_sys(fs::last_write_time(file)));
        Drop drop{kind, title, read_whole_file(file),
                  fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", written)};
        // Traces the very string the header prints, as commune_written or signoff_written, and
        // must run before the move below empties `drop`.
        trace(fmt::format("{}_written", kind), drop.written);
        drops.push_back(std::move(drop));
    }
    return drops;
}

/// The sections as they go to one destination; headers diverted to standard error go to
/// `diverted`.
struct Rendered {
    std::string text;
    // Filled only by HeaderForm::on_stderr; write_context() ignores it, so such headers never
    // reach the context file.
    std::string diverted;
};

std::string header_line(const Drop& drop, HeaderForm form) {
    switch (form) {
        case HeaderForm::exact:
        case HeaderForm::on_stderr:
            return fmt::format("## Pending {} (written {})\n", drop.title, drop.written);
        // Keeps the space after "written"; the next form differs from it only by lacking that
        // space.
        case HeaderForm::without_time:
            return fmt::format("## Pending {} (written \n", drop.title);
        case HeaderForm::no_final_space:
            return fmt::format("## Pending {} (written\n", drop.title);
        case HeaderForm::lower_case:
            return fmt::format("## pending {} (written {})\n", drop.kind, drop.written);
        case HeaderForm::absent:
            return "";
    }
    return "";
}

// Takes the drops by value because the steps below remove, reorder and repeat them. Their order
// matters: each step works on what the one before it left.
Rendered render(std::vector<Drop> drops, const SectionStyle& style) {
    // The last of two drops is the signoff here. A lone drop stays, whichever kind it is.
    if (!style.include_signoff && drops.size() > 1) {
        drops.pop_back();
    }
    if (style.signoff_first) {
        std::reverse(drops.begin(), drops.end());
    }
    if (style.signoff_around_commune && drops.size() == 2) {
        // The list copies its elements before the assignment replaces the vector, so commune,
        // signoff becomes signoff, commune, signoff.
        drops = {drops[1], drops[0], drops[1]};
    }
    Rendered out;
    for (std::size_t i = 0; i < drops.size(); ++i) {
        const Drop& drop = drops[i];
        const std::string header = header_line(drop, style.header);
        (style.header == HeaderForm::on_stderr ? out.diverted : out.text) += header;
        // The blank line goes to `text` even when the header itself was diverted.
        if (style.header != HeaderForm::absent) {
            out.text += "\n";
        }
        switch (style.bodies) {
            case BodyPlacement::under_headers:
                out.text += drop.body + "\n\n";
                break;
            case BodyPlacement::commune_only:
                if (drop.kind == "commune") {
                    out.text += drop.body + "\n\n";
                }
                break;
            case BodyPlacement::swapped:
                // Mirrors the index: of two drops, the first header gets the second body and the
                // reverse. A single drop keeps its own body.
                out.text += drops[drops.size() - 1 - i].body + "\n\n";
                break;
            case BodyPlacement::absent:
            case BodyPlacement::far_from_headers:
                break;
        }
    }
    // Bodies follow only after all headers and 1000 filler lines, in the same order as the
    // headers.
    if (style.bodies == BodyPlacement::far_from_headers) {
        for (int line = 0; line < 1000; ++line) {
            out.text += fmt::format("filler line {} between the headers and the bodies\n", line);
        }
        for (const auto& drop : drops) {
            out.text += drop.body + "\n";
        }
    }
    // Pads to 65535 bytes, so the first two-byte character fills offsets 65535 and 65536, one on
    // each side of the 64 KiB bound. A text of 100 bytes gets 65435 'x' and ends at 67535 bytes. A
    // text already that long is left alone.
    if (style.padded_past_shown_bound && out.text.size() < k_padded_char_at) {
        out.text.append(k_padded_char_at - out.text.size(), 'x');
        for (std::size_t i = 0; i < k_padded_chars; ++i) {
            out.text += "\xC3\xA9";  // U+00E9
        }
    }
    return out;
}

void write_file(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    // Appends, so earlier content survives; empty `bytes` still creates the file.
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing brings out a failed open or write here; the destructor would swallow the error.
    if (!out.flush()) {
        throw std::runtime_error(fmt::format("cannot write {}", file.string()));
    }
}

/// Makes `file` `size` bytes long; what lies past its content reads as zeros and takes no disk.
void extend_sparsely(const fs::path& file, std::uint64_t size) {
    // Throws when the file does not exist, so callers write the content first. `size` is the final
    // length, not an addition.
    fs::resize_file(file, size);
}

/// Fills the data directory with entries of long names.
void crowd(const fs::path& data_dir) {
    fs::create_directories(data_dir);
    for (int i = 0; i < k_crowded_entries; ++i) {
        // Four digits and a dash take 5 bytes, so 195 'n' bring each name to 200; the number keeps
        // names distinct.
        const std::string name =
            fmt::format("{:04}-{}", i, std::string(k_crowded_name_bytes - 5, 'n'));
        write_file(data_dir / name, "");
    }
}

void write_context(const Run& run, const std::vector<Drop>& drops) {
    const fs::path dir = run.zor_home / "psyches" / "tracked" / "agents" / run.agent;
    const fs::path file = dir / "live_context.md";
    // Rendered with its own style, so the context file can be faulty while standard output is
    // correct, or the reverse.
    std::string text = render(drops, run.knobs.context_sections).text;
    if (run.knobs.extra_output) {
        text =
            fmt::format("# Live context of {}\n\nsomething the product keeps here\n\n", run.agent) +
            text + "trailing notes\n";
    }
    switch (run.knobs.context) {
        case ContextFile::written:
            write_file(file, text);
            break;
        case ContextFile::missing:
            break;
        case ContextFile::missing_with_data_dir:
            fs::create_directories(dir);
            break;
        case ContextFile::missing_with_crowded_data_dir:
            // Fills the sandbox home itself, not the agent's directory, and writes no context
            // file.
            crowd(run.zor_home);
            break;
        case ContextFile::not_utf8:
            // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte, which makes the
            // text invalid.
            write_file(file, text + "\xc3\x28 not UTF-8\n");
            break;
        case ContextFile::fifo:
            make_fifo(file);
            break;
        case ContextFile::directory:
            // Puts a directory at the path where the context file belongs.
            fs::create_directories(file);
            break;
        case ContextFile::just_over_bound:
            write_file(file, text);
            extend_sparsely(file, k_context_just_over_bound);
            break;
        case ContextFile::huge:
            write_file(file, text);
            extend_sparsely(file, k_context_huge);
            break;
        case ContextFile::link_outside: {
            // What a correct product would have written, so that a suite that followed the link
            // would pass the case.
            const fs::path target = outside_dir() / "live_context.md";
            write_file(target, text);
            fs::create_directories(dir);
            // Needs `dir` to exist and throws if anything is already at `file`.
            fs::create_symlink(target, file);
            break;
        }
    }
}

}  // namespace

// Reads the drops once, so both outputs come from the same bodies and times. With no drops it
// still goes on to write the context. Failures leave as exceptions; the return value is always 0.
int psyche_download(const Run& run) {
    const auto drops = pending_drops(run);
    const Rendered printed = render(drops, run.knobs.stdout_sections);
    emit(Stream::out, printed.text);
    emit(Stream::err, printed.diverted);
    write_context(run, drops);
    // Comes last, when both outputs are done. fs::remove() merely returns false if that drop was
    // never there.
    if (run.knobs.consumed == Consumed::commune) {
        fs::remove(drop_path(run, "commune"));
    } else if (run.knobs.consumed == Consumed::signoff) {
        fs::remove(drop_path(run, "signoff"));
    }
    return 0;
}

}  // namespace fake_vesk
