#pragma once

// "This call fails with this error", as one assertion: the failure says what happened instead
// (no error, another kind of error, another code, a message that lacks a part), where a try, a
// FAIL() and a catch would only say that the test failed.

#include <gtest/gtest.h>

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

namespace test_common {

/// Whether the error message `what` contains each of `parts`; names the first it lacks.
inline ::testing::AssertionResult names_each(std::string_view what,
                                             std::initializer_list<std::string> parts) {
    for (const std::string& part : parts) {
        if (what.find(part) == std::string_view::npos) {
            return ::testing::AssertionFailure()
                   << "threw \"" << what << "\", which does not name \"" << part << "\"";
        }
    }
    return ::testing::AssertionSuccess();
}

/// Whether `run` throws an `Error` (or an error derived from it) whose message contains each of
/// `parts`.
template <typename Error, typename Run>
::testing::AssertionResult throws_error(Run&& run, std::initializer_list<std::string> parts) {
    try {
        run();
    } catch (const Error& error) {
        return names_each(error.what(), parts);
    } catch (const std::exception& other) {
        return ::testing::AssertionFailure()
               << "threw another kind of error: \"" << other.what() << "\"";
    }
    return ::testing::AssertionFailure() << "did not throw";
}

/// Whether `run` throws std::system_error with `code` and a message that contains each of
/// `parts`.
template <typename Run>
::testing::AssertionResult throws_system_error(Run&& run, std::errc code,
                                               std::initializer_list<std::string> parts) {
    try {
        run();
    } catch (const std::system_error& error) {
        if (error.code() != code) {
            return ::testing::AssertionFailure()
                   << "threw \"" << error.what() << "\" with code " << error.code().message()
                   << ", not " << std::make_error_code(code).message();
        }
        return names_each(error.what(), parts);
    } catch (const std::exception& other) {
        return ::testing::AssertionFailure()
               << "threw another kind of error: \"" << other.what() << "\"";
    }
    return ::testing::AssertionFailure() << "did not throw";
}

}  // namespace test_common

/// Expects `statement` to throw `Error` with a message that contains every text given after it.
#define EXPECT_ERROR(statement, Error, ...) \
    EXPECT_TRUE(::test_common::throws_error<Error>([&] { (void)(statement); }, {__VA_ARGS__}))

/// Expects `statement` to throw std::system_error with `code` (a std::errc) and a message that
/// contains every text given after it.
#define EXPECT_SYSTEM_ERROR(statement, code, ...) \
    EXPECT_TRUE(::test_common::throws_system_error([&] { (void)(statement); }, code, {__VA_ARGS__}))
