// Where the data directory lies, from this process's own environment as the platform keeps it:
// ZOR_HOME, else HOME, else USERPROFILE, each read whole as UTF-8.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "data_paths.hpp"
#include "path_bytes.hpp"
#include "scoped_variable.hpp"

namespace vesk {
namespace {

struct EnvironmentRow {
    const char* name;
    std::optional<std::string> zor_home;
    std::optional<std::string> home;
    std::optional<std::string> userprofile;
    std::string data;  ///< the data directory they name, as UTF-8
};

[[maybe_unused]] void PrintTo(const EnvironmentRow& row, std::ostream* out) {
    *out << row.name;
}

class DataDirOfTheProcess : public ::testing::TestWithParam<EnvironmentRow> {};

TEST_P(DataDirOfTheProcess, IsTheOneTheVariablesName) {
    const EnvironmentRow& row = GetParam();
    const testing::ScopedVariable zor_home("ZOR_HOME", row.zor_home);
    const testing::ScopedVariable home("HOME", row.home);
    const testing::ScopedVariable userprofile("USERPROFILE", row.userprofile);
    EXPECT_EQ(path_bytes(resolve_data_dir(DataDirEnvironment::from_process())),
              path_bytes(path_from_bytes(row.data)));
}

// "Zoë" and a CJK name: outside every ANSI code page but one, so only a wide read keeps them.
const std::string k_wide_name = "Zo\xc3\xab-\xe7\x94\xa8\xe6\x88\xb7";

INSTANTIATE_TEST_SUITE_P(
    Table, DataDirOfTheProcess,
    ::testing::Values(EnvironmentRow{"zor_home_wins", "/z", "/h", "/u", "/z"},
                      EnvironmentRow{"then_home", std::nullopt, "/h", "/u",
                                     path_bytes(path_from_bytes("/h") / ".zor")},
                      EnvironmentRow{"userprofile_when_home_is_unset", std::nullopt, std::nullopt,
                                     "/u", path_bytes(path_from_bytes("/u") / ".zor")},
                      EnvironmentRow{"userprofile_when_home_is_empty", "", "", "/u",
                                     path_bytes(path_from_bytes("/u") / ".zor")},
                      EnvironmentRow{"a_userprofile_beyond_ascii", std::nullopt, std::nullopt,
                                     "/Users/" + k_wide_name,
                                     path_bytes(path_from_bytes("/Users/" + k_wide_name) / ".zor")},
                      EnvironmentRow{"a_zor_home_beyond_ascii", "/d/" + k_wide_name, "/h",
                                     std::nullopt, "/d/" + k_wide_name}),
    [](const ::testing::TestParamInfo<EnvironmentRow>& row) {
        return std::string(row.param.name);
    });

}  // namespace
}  // namespace vesk
