#include "psyche_download.hpp"

#include <fmt/format.h>

#include "data_paths.hpp"
#include "errors.hpp"
#include "live_context_append.hpp"
#include "utf8.hpp"

namespace vesk {
namespace {

std::string_view section_title(DropKind kind) {
    switch (kind) {
        case DropKind::commune:
            return "Commune";
        case DropKind::signoff:
            return "Signoff";
    }
    return "Drop";
}

/// Tells the user, in one line on `streams.err`, that the repair left the live context file at
/// `context` as it is. Nothing failed and nothing was lost, so a stderr that cannot take the line
/// is no reason to fail the download: the line is dropped then.
void report_repair(RepairOutcome outcome, const std::filesystem::path& context,
                   const Streams& streams) {
    if (outcome != RepairOutcome::left_as_it_is) {
        return;
    }
    try {
        write_line(streams.err, fmt::format("vesk: live context {} changed after an interrupted "
                                            "download; left as it is",
                                            printable_path(context)));
    } catch (const std::exception&) {
        // Dropped on purpose (see above): the file is as the user left it either way.
    }
}

}  // namespace

std::string pending_section(const DropFile& drop) {
    std::string body = lossy_utf8(drop.body);
    if (body.empty() || body.back() != '\n') {
        body.push_back('\n');
    }
    return fmt::format("## Pending {} (written {})\n\n{}\n", section_title(drop.kind),
                       rfc3339_utc(drop.modified), body);
}

std::string pending_text(const std::optional<DropFile>& commune,
                         const std::optional<DropFile>& signoff) {
    std::string text;
    if (commune) {
        text += pending_section(*commune);
    }
    if (signoff) {
        text += pending_section(*signoff);
    }
    return text;
}

void run_psyche_download(const PsycheDownloadConfig& config, const Streams& streams) {
    // Read both drops before writing anything, so that a bad one changes no file.
    const auto commune = read_drop_file(
        drop_file_path(config.work_dir, config.agent, DropKind::commune), DropKind::commune);
    const auto signoff = read_drop_file(
        drop_file_path(config.work_dir, config.agent, DropKind::signoff), DropKind::signoff);
    const std::string text = pending_text(commune, signoff);
    const auto context = live_context_path(config.data_dir, config.agent);
    if (text.empty()) {
        report_repair(repair_torn_append(context), context, streams);
        return;
    }
    report_repair(append_whole(context, text), context, streams);
    write_bytes(streams.out, text);
}

}  // namespace vesk
