#pragma once

// What the tables of cases in these tests need of their rows: a name for each parameterised test.

#include <gtest/gtest.h>

#include <string>

namespace vesk::testing {

/// The name of a parameterised test: its row's `name`, as INSTANTIATE_TEST_SUITE_P takes it.
template <typename Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    return std::string(info.param.name);
}

/// The name of a parameterised test by its row's position ("Row0", "Row1", ...), for rows without
/// a name of their own; their content shows in failure messages.
template <typename Row>
std::string row_position(const ::testing::TestParamInfo<Row>& info) {
    return "Row" + std::to_string(info.index);
}

}  // namespace vesk::testing
