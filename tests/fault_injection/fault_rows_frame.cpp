// Rows for what every case shares: the sandbox as the product sees it, and a product path that
// names no file.

#include <fmt/format.h>

#include <string>

#include "fake_contract.hpp"
#include "fault_row.hpp"

namespace fault_table {
namespace {

constexpr std::string_view k_all_cases[] = {k_scan,        k_signoff,  k_init_stale,
                                            k_stale_start, k_download, k_download_both};

bool is_listener_case(std::string_view case_name) {
    return case_name != k_download && case_name != k_download_both;
}

}  // namespace

std::vector<FaultRow> frame_rows() {
    std::vector<FaultRow> rows;
    // The check itself is seen to fire: the pass-through variable changed on its way.
    FaultRow changed = fails_exit_check(
        "sandbox_check_sees_changed_variable", "sandbox_check", k_scan, "Some(1)",
        fmt::format("listener should exit 0 (PULSE_TRIGGER or signoff); got code=Some(1) "
                    "stderr=sandbox check failed:\n  {} is \"changed\", expected {:?}\n",
                    fake_vesk::k_passthrough_variable, fake_vesk::k_passthrough_value));
    changed.passthrough = "changed";
    rows.push_back(std::move(changed));

    for (const auto c : k_all_cases) {
        FaultRow row = fails(
            fmt::format("missing_product_{}", c), "good", c,
            fmt::format("{} failed to spawn: cannot start '{}' in '{{home}}/work': No such file or "
                        "directory",
                        is_listener_case(c) ? "listener" : "psyche-download", MISSING_PRODUCT));
        row.product = Product::missing;
        rows.push_back(std::move(row));
    }
    // A relative directory would count from wherever the product starts: every case fails,
    // naming the setting, before any product runs.
    for (const auto c : {k_scan, k_download}) {
        FaultRow row = fails(fmt::format("relative_writable_dir_{}", c), "good", c,
                             "FILE_DROP_SUITE_WRITABLE_DIRS: 'build-cov' is not an absolute "
                             "path: Invalid argument");
        row.writable_dirs = "build-cov";
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace fault_table
