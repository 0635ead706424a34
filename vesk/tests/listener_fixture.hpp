#pragma once

// The fixture of the listener's end-to-end tests: a sandbox home with a working directory, and
// the built vesk listening in it as a child, for agent a1.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "contains.hpp"
#include "test_constants.hpp"
#include "test_support.hpp"

namespace vesk::testing {

using test_common::contains;

class ListenerSandbox : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(m_work); }

    [[nodiscard]] std::filesystem::path drop(const std::string& kind) const {
        return drop_path(m_work, kind);
    }
    [[nodiscard]] DataLayout data() const { return sandbox_data(m_home.path()); }
    [[nodiscard]] std::vector<std::string> psyche_bodies() const {
        return pending_bodies(data().psyche_spool());
    }
    [[nodiscard]] EnvChanges env() const { return sandbox_env(m_home.path()); }
    /// The argv of "vesk poll a1 listen" with `options`.
    [[nodiscard]] std::vector<std::string> listen_args(std::vector<std::string> options) const {
        std::vector<std::string> args{"poll", "a1", "listen"};
        args.insert(args.end(), options.begin(), options.end());
        return vesk_argv(args);
    }
    /// Runs a listener with `options` to its end.
    [[nodiscard]] ChildResult listen(std::vector<std::string> options) const {
        return run_program(listen_args(std::move(options)), m_work, env());
    }
    /// Starts a listener with `options` and returns once it reports that it is waiting.
    [[nodiscard]] std::unique_ptr<ChildProcess> start_listening(
        std::vector<std::string> options) const {
        auto child = std::make_unique<ChildProcess>(listen_args(std::move(options)), m_work, env());
        EXPECT_TRUE(child->wait_for_stdout("LISTENING agent=a1", k_safety_net));
        return child;
    }

    TempDir m_home;
    std::filesystem::path m_work = m_home.path() / "work";
};

}  // namespace vesk::testing
