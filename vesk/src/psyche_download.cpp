#include "psyche_download.hpp"

#include <fmt/format.h>

#include "data_paths.hpp"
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
        repair_torn_append(context);
        return;
    }
    append_whole(context, text);
    write_bytes(streams.out, text);
}

}  // namespace vesk
