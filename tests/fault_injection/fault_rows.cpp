#include <fmt/format.h>

#include "fault_row.hpp"

namespace fault_table {

FaultRow passes(std::string name, std::string behaviour, std::string_view case_name) {
    return FaultRow{std::move(name), std::move(behaviour), std::string(case_name), 0,
                    Verdict::ok,     std::nullopt,         Product::fake,          std::nullopt};
}

FaultRow fails(std::string name, std::string behaviour, std::string_view case_name,
               std::string_view message) {
    return FaultRow{std::move(name),        std::move(behaviour),
                    std::string(case_name), 101,
                    Verdict::failed,        fmt::format("Failed\n{}", message),
                    Product::fake,          std::nullopt};
}

FaultRow fails_exit_check(std::string name, std::string behaviour, std::string_view case_name,
                          std::string_view observed, std::string_view message) {
    return FaultRow{std::move(name),
                    std::move(behaviour),
                    std::string(case_name),
                    101,
                    Verdict::failed,
                    fmt::format("Expected equality of these values:\n"
                                "  exit_code\n"
                                "    Which is: {}\n"
                                "  ExitCode::some(0)\n"
                                "    Which is: Some(0)\n"
                                "{}",
                                observed, message),
                    Product::fake,
                    std::nullopt};
}

std::vector<FaultRow> all_rows() {
    std::vector<FaultRow> rows;
    for (auto group : {listener_rows(), download_rows(), frame_rows()}) {
        rows.insert(rows.end(), std::make_move_iterator(group.begin()),
                    std::make_move_iterator(group.end()));
    }
    return rows;
}

}  // namespace fault_table
