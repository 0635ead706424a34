#include "sandbox_home.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

#include "process_id.hpp"
#include "product_path.hpp"
#include "report.hpp"
#include "sandbox_files.hpp"

namespace suite {

namespace fs = std::filesystem;

// Sandbox home and drop files

std::string json_string_content(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, because a plain char may be negative: the UTF-8 byte 0xC3 would then pass the
        // test below 0x20 and be escaped as a control character.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += fmt::format("\\u{:04x}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::string settings_json(std::string_view program) {
    std::string path_text(program);
    std::replace(path_text.begin(), path_text.end(), '\\', '/');
    const std::string value = json_string_content(path_text);
    return fmt::format(R"({{"env":{{"VESK":"{}","LIVE":"{} live"}},"hooks":{{}}}})", value, value);
}

std::string filled_sandbox_message(const support::SandboxFsUse& use) {
    return fmt::format(
        "the product filled its sandbox, a file system of its own of at most {} MiB and {} "
        "entries: it left no room for more {} ({} bytes in {} entries); a correct product's "
        "sandbox holds a few dozen entries",
        support::k_sandbox_fs_bytes >> 20, support::k_sandbox_fs_entries,
        use.bytes_full ? "data" : "entries", use.bytes, use.entries);
}

bool keep_failed_sandboxes() {
    const char* value = std::getenv(std::string(k_keep_failed_variable).c_str());
    return value != nullptr && std::string_view(value) == "1";
}

SandboxHome::SandboxHome(support::TempDir dir, std::source_location where,
                         support::RemovalBounds removal)
    : m_dir(std::move(dir)), m_where(where), m_removal(removal) {
    if (keep_failed_sandboxes()) {
        // GoogleTest shows a trace only beside a failure: exactly when the sandbox is kept.
        m_kept_note = std::make_unique<testing::ScopedTrace>(
            where.file_name(), static_cast<int>(where.line()),
            fmt::format("{}=1: the sandbox of this failed case is kept at {}",
                        k_keep_failed_variable, quote_escaped(m_dir.path().string())));
    }
}

SandboxHome::~SandboxHome() {
    if (m_dir.path().empty()) {
        return;  // moved from
    }
    // A set-up step that failed is still on its way to the harness, which reports it as the
    // case's failure once this sandbox is gone.
    if (m_kept_note != nullptr && (testing::Test::HasFailure() || std::uncaught_exceptions() > 0)) {
        const std::filesystem::path kept = m_dir.keep();
        std::fprintf(stderr, "file_drop_integration: kept the sandbox of a failed case: %s\n",
                     quote_escaped(kept.string()).c_str());
        return;
    }
    remove();
}

void SandboxHome::remove() noexcept {
    // Before the removal: the note names a sandbox that is not kept after all.
    m_kept_note.reset();
    const std::optional<support::SandboxFsUse> use = m_dir.own_file_system_use();
    const support::RemovalReport removal = m_dir.remove_within(m_removal);
    try {
        if (use && (use->bytes_full || use->entries_full)) {
            ADD_FAILURE_AT(m_where.file_name(), static_cast<int>(m_where.line()))
                << filled_sandbox_message(*use);
        }
        if (!removal.slow_note.empty()) {
            testing::Test::RecordProperty("sandbox_removal", removal.slow_note);
        }
        if (!removal.left.empty()) {
            // The same lines went to standard error already; the case says them too, since what
            // a product leaves that the suite cannot remove stays on the machine, and a case
            // that passed would hide it.
            std::string message =
                "the suite could not remove all that the product left in its sandbox";
            if (!removal.slow_note.empty()) {
                message += " (" + removal.slow_note + ")";
            }
            for (const std::string& line : removal.left) {
                message += "\n" + line;
            }
            ADD_FAILURE_AT(m_where.file_name(), static_cast<int>(m_where.line())) << shown(message);
        }
    } catch (const std::exception& error) {
        // Only allocation can fail here; the lines on standard error named what was left.
        std::fprintf(stderr, "file_drop_integration: cannot report the sandbox's removal: %s\n",
                     error.what());
    }
}

SandboxHome make_sandbox_home(std::source_location where) {
    auto dir = [&] {
        try {
            // Bounded in size and entries where the suite's start-up made that possible.
            return support::TempDir::create(
                "file-drop-home-", support::sandbox_fs_state() == support::SandboxFsState::in_force
                                       ? support::OwnFileSystem::yes
                                       : support::OwnFileSystem::no);
        } catch (const std::exception& error) {
            throw StepFailure(error.what(), where);
        }
    }();
    SandboxHome home(std::move(dir), where);
    const fs::path claude = home.path() / ".claude";
    create_dir_all(claude / "plugins", where);
    write_file(claude / "settings.json", settings_json(product_path), where);
    write_file(claude / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})", where);
    // The product's TMPDIR: its temporary files stay in the sandbox, where its writes are
    // allowed, and go with it.
    create_dir_all(sandbox_tmp_dir(home.path()), where);
    return home;
}

fs::path sandbox_tmp_dir(const fs::path& home) {
    return home / "tmp";
}

std::string unique_agent_name(std::string_view prefix) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A signed 64-bit nanosecond count lasts until 2262; a clock set before 1970 counts as 0.
    const std::uint64_t clock = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
    return fmt::format("{}-{}-{}", prefix,
                       static_cast<std::uint32_t>(support::current_process_id()), clock);
}

fs::path drop_file_path(const fs::path& dir, std::string_view agent, std::string_view kind) {
    return dir / ".claude" / fmt::format("{}-{}.md", agent, kind);
}

fs::path place_drop(const fs::path& work, const std::string& agent, std::string_view kind,
                    std::string_view body, std::source_location where) {
    create_dir_all(work, where);
    const fs::path drop = drop_file_path(work, agent, kind);
    create_dir_all(drop.parent_path(), where);
    write_file(drop, body, where);
    return drop;
}

void place_stale_signoff(const fs::path& work, const std::string& agent, std::string_view body,
                         std::source_location where) {
    place_drop(work, agent, "signoff", body, where);
    // The write is complete by now, so whatever the caller starts next begins at least 50 ms after
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// This name extends the agent's own, which is why contains_status() rejects a match followed by
// '-'.
std::string psyche_agent(const std::string& agent) {
    return fmt::format("{}-psyche", agent);
}

fs::path live_context_path(const fs::path& home, const std::string& agent) {
    return home / ".zor" / "psyches" / "tracked" / "agents" / agent / "live_context.md";
}

}  // namespace suite
