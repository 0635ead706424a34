#include "psyche_download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "data_paths.hpp"
#include "errors.hpp"
#include "fd.hpp"
#include "utf8.hpp"

namespace vesk {
namespace {

[[noreturn]] void throw_errno(const char* call, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(),
                            fmt::format("{} {}", call, printable(path.native())));
}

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

void append_locked(const std::filesystem::path& path, std::string_view text) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        throw std::system_error(
            ec, fmt::format("create directory {}", printable(path.parent_path().native())));
    }
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        if (errno == ELOOP) {
            throw InputError(
                fmt::format("live context {} is a symbolic link; not writing through it",
                            printable(path.native())));
        }
        throw_errno("open", path);
    }
    // The lock orders whole appends between processes; O_APPEND alone would not keep a large
    // write that the kernel splits from interleaving with another one.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw_errno("flock", path);
        }
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("write", path);
        }
        written += static_cast<std::size_t>(n);
    }
    // The lock goes with the descriptor when fd closes.
}

void run_psyche_download(const PsycheDownloadConfig& config, const Streams& streams) {
    // Read both drops before writing anything, so that a bad one changes no file.
    const auto commune = read_drop_file(
        drop_file_path(config.work_dir, config.agent, DropKind::commune), DropKind::commune);
    const auto signoff = read_drop_file(
        drop_file_path(config.work_dir, config.agent, DropKind::signoff), DropKind::signoff);
    const std::string text = pending_text(commune, signoff);
    if (text.empty()) {
        return;
    }
    append_locked(live_context_path(config.data_dir, config.agent), text);
    write_bytes(streams.out, text);
}

}  // namespace vesk
