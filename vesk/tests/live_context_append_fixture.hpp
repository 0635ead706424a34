#pragma once

// The fixture of the tests that drive the live context append directly: a live context file in a
// fresh temporary directory, and the texts of downloads appended to it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "drop_file.hpp"
#include "psyche_download.hpp"
#include "scratch_files.hpp"
#include "test_constants.hpp"

namespace vesk::testing {

/// A download's text: a commune section with a body of `body_bytes` bytes.
inline std::string download_text(std::size_t body_bytes, char fill) {
    std::string body;
    while (body.size() < body_bytes) {
        body += std::string(std::min<std::size_t>(79, body_bytes - body.size() - 1), fill) + "\n";
    }
    return pending_text(
        DropFile{DropKind::commune, "/w/.claude/a1-commune.md", k_drop_time, std::move(body), 0, 0},
        std::nullopt);
}

/// The text appended before each case, so that a cut back has something to keep.
inline const std::string k_earlier = download_text(3000, 'e');
/// The text whose append fails or dies: a section of about 20 KB.
inline const std::string k_text = download_text(20000, 't');
/// The text the next download appends.
inline const std::string k_next = download_text(500, 'n');

/// A live context file inside a fresh temporary directory.
class LiveContextFile : public ::testing::Test {
  protected:
    [[nodiscard]] std::string content() const { return read_file(m_path); }

    TempDir m_dir;
    std::filesystem::path m_path = m_dir.path() / "agents" / "a1" / "live_context.md";
};

}  // namespace vesk::testing
