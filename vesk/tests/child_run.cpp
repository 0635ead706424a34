/*
 * Starts programs as children of the test process and hands back their output and how they ended.
 * The one-call helpers build an argv, construct a ChildProcess and finish it under the common
 * safety-net limit. A test that must act while the child runs holds the ChildProcess itself, waits
 * on its output as often as it likes and calls finish last. Both ways start the child through the
 * same helper and leave waiting, killing and collecting to the suite's running command.
 */
#include "child_run.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "command.hpp"
#include "test_constants.hpp"

namespace vesk::testing {
namespace {

/// The run's own time limit: none to speak of. Each wait and the finish are given theirs.
constexpr std::chrono::hours k_no_limit_of_its_own{24};

/// `name` itself when it names a directory; else the first executable of that name in PATH, or
/// `name` when there is none (the start then fails naming it).
std::filesystem::path program_path(const std::string& name) {
    // This is the test process's own PATH: a PATH entry in the child's `env` does not change which
    // program is found.
    const char* path = std::getenv("PATH");
    if (name.find('/') != std::string::npos || path == nullptr) {
        return name;
    }
    // An empty entry means the current directory. "/a::/b" is tried as "/a", "." and "/b".
    for (std::string_view dirs = path; !dirs.empty();) {
        const std::size_t end = dirs.find(':');
        const std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(0, end).empty() ? "." : dirs.substr(0, end)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        // The last entry has no colon after it. npos + 1 would wrap to 0, remove nothing and
        // repeat that entry for ever.
        dirs.remove_prefix(end == std::string_view::npos ? dirs.size() : end + 1);
    }
    return name;
}

support::RunningCommand start(const std::vector<std::string>& argv,
                              const std::filesystem::path& cwd, const EnvChanges& env,
                              Placement placement) {
    support::Command command(program_path(argv.at(0)));
    command.args({argv.begin() + 1, argv.end()}).current_dir(cwd).timeout(k_no_limit_of_its_own);
    command.pid_namespace(placement == Placement::contained);
    for (const auto& [name, value] : env) {
        // An empty value stands for removal, so a variable cannot be set to the empty string this
        // way.
        if (value.empty()) {
            command.unset_env(name);
        } else {
            command.env(name, value);
        }
    }
    return command.start();
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                           const EnvChanges& env, Placement placement)
    : m_run(start(argv, cwd, env, placement)) {}

// The whole of stdout so far is searched, so text that arrived in pieces, or before this call, is
// found too.
bool ChildProcess::wait_for_stdout(std::string_view text, std::chrono::milliseconds limit) {
    return wait_for_output(
        [text](const OutputSoFar& so_far) { return so_far.out.find(text) != std::string::npos; },
        limit);
}

bool ChildProcess::wait_for_output(const std::function<bool(const OutputSoFar& so_far)>& seen,
                                   std::chrono::milliseconds limit) {
    return m_run.wait_for(
        [&seen](const support::RunOutcome& so_far) {
            // The predicate gets references into the run's own buffers and must not keep them
            // after it returns.
            return seen(OutputSoFar{so_far.stdout_bytes, so_far.stderr_bytes});
        },
        limit);
}

ChildResult ChildProcess::finish(std::chrono::milliseconds limit) {
    support::RunOutcome outcome = m_run.finish(limit);
    // The values follow the member order of ChildResult. Both captured streams are moved, which is
    // fine because `outcome` ends here.
    return ChildResult{outcome.exit_code, outcome.term_signal, std::move(outcome.stdout_bytes),
                       std::move(outcome.stderr_bytes), outcome.hit_time_limit};
}

std::vector<std::string> vesk_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VESK_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

ChildResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                        const EnvChanges& env) {
    ChildProcess child(argv, cwd, env);
    return child.finish(k_safety_net);
}

ChildResult run_vesk(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                     const EnvChanges& env) {
    return run_program(vesk_argv(args), cwd, env);
}

}  // namespace vesk::testing
