// The error assertions of expect_error.hpp (tests/test_common) fail where they should, and say why:
// an assertion that cannot fail would let every test built on it pass.

#include "expect_error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "errors.hpp"

namespace vesk {
namespace {

using ::test_common::throws_error;
using ::test_common::throws_system_error;

// The generic category makes this code compare equal to std::errc::no_space_on_device, which the
// rows below rely on.
[[noreturn]] void throw_no_space() {
    throw std::system_error(ENOSPC, std::generic_category(), "write /d/live_context.md");
}

// The check is held as a function so that the assertion runs inside the test, where its result can
// be examined, and not while the table is being built.
struct AssertionRow {
    const char* name;
    std::function<::testing::AssertionResult()> check;
    bool passes;
    std::string says;  ///< part of the failure message (empty for a row that passes)
};

// GoogleTest finds this through the argument's namespace; without it, a failing row would be
// printed as raw bytes.
void PrintTo(const AssertionRow& row, std::ostream* os) {
    *os << row.name;
}

class ErrorAssertion : public ::testing::TestWithParam<AssertionRow> {};

TEST_P(ErrorAssertion, PassesOrSaysWhatHappenedInstead) {
    const AssertionRow& row = GetParam();
    SCOPED_TRACE(row.name);
    const ::testing::AssertionResult result = row.check();
    EXPECT_EQ(static_cast<bool>(result), row.passes) << result.message();
    // An empty string is found at position 0 of any message, so rows that pass need no special
    // case here.
    EXPECT_NE(std::string(result.message()).find(row.says), std::string::npos) << result.message();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorAssertion,
    ::testing::ValuesIn(std::vector<AssertionRow>{
        {"error_naming_every_part",
         [] {
             return throws_error<InputError>([] { throw InputError("drop x is a symbolic link"); },
                                             {"drop x", "symbolic link"});
         },
         true, ""},
        {"derived_error_counts",
         [] {
             // InputError is caught as its base std::runtime_error, so a test may ask for the
             // broader type.
             return throws_error<std::runtime_error>([] { throw InputError("bad drop"); },
                                                     {"bad drop"});
         },
         true, ""},
        {"no_error", [] { return throws_error<InputError>([] {}, {"symbolic link"}); }, false,
         "did not throw"},
        {"another_kind_of_error",
         [] {
             // The message does contain "too large": the wrong type alone must fail the assertion,
             // and the message that did arrive is quoted to help find the cause.
             return throws_error<UsageError>([] { throw InputError("drop x is too large"); },
                                             {"too large"});
         },
         false, "threw another kind of error: \"drop x is too large\""},
        {"a_part_missing",
         [] {
             // The first part is found and the second is not, so this row fails only if the parts
             // after the first are checked too, and the failure names just the missing one.
             return throws_error<InputError>([] { throw InputError("set ZOR_HOME"); },
                                             {"ZOR_HOME", "USERPROFILE"});
         },
         false, "does not name \"USERPROFILE\""},
        {"system_error_with_its_code",
         [] {
             // The what() of a std::system_error joins the caller's text and the code's own
             // message, so one list of parts can cover both.
             return throws_system_error(throw_no_space, std::errc::no_space_on_device,
                                        {"write /d/live_context.md", "No space left"});
         },
         true, ""},
        {"system_error_with_another_code",
         [] { return throws_system_error(throw_no_space, std::errc::io_error, {"write"}); }, false,
         "with code No space left on device, not Input/output error"},
        {"system_error_without_a_part",
         [] {
             // The code matches here, which leaves the missing part as the only reason to fail.
             return throws_system_error(throw_no_space, std::errc::no_space_on_device, {"fsync"});
         },
         false, "does not name \"fsync\""},
        {"no_system_error",
         [] {
             // std::runtime_error is the base of std::system_error, so it must not pass for one.
             // With no parts listed, nothing but the type can decide.
             return throws_system_error([] { throw std::runtime_error("no byte written"); },
                                        std::errc::no_space_on_device, {});
         },
         false, "threw another kind of error: \"no byte written\""},
        {"nothing_thrown_where_a_system_error_should_be",
         [] { return throws_system_error([] {}, std::errc::no_space_on_device, {}); }, false,
         "did not throw"},
    }),
    [](const ::testing::TestParamInfo<AssertionRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vesk
