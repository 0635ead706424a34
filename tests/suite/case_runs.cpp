/*
 * Builds the product's command line for a listener or a psyche download, runs it in the case's
 * working directory and wraps the outcome in a JudgedRun under the same time limit the command was
 * given.
 */
#include "case_runs.hpp"

#include <utility>

namespace suite {

JudgedRun run_listener(const CaseSandbox& sandbox, std::vector<std::string> options,
                       std::source_location where) {
    std::vector<std::string> args{"poll", sandbox.agent, "listen"};
    args.insert(args.end(), options.begin(), options.end());
    auto command = product_command(sandbox.home());
    command.current_dir(sandbox.work).args(args).timeout(k_listener_time_limit);
    // JudgedRun can be neither copied nor moved, so it is built directly in the caller's object.
    return JudgedRun(run_product(command, k_listener_spawn, where), k_listener_time_limit, where);
}

JudgedRun run_psyche_download(const CaseSandbox& sandbox, std::source_location where) {
    auto command = product_command(sandbox.home());
    command.current_dir(sandbox.work)
        .args({"live", "psyche-download", sandbox.agent})
        .timeout(k_download_time_limit);
    return JudgedRun(run_product(command, k_download_spawn, where), k_download_time_limit, where);
}

}  // namespace suite
