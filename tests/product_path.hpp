#pragma once

// The absolute path of the vesk executable the suite runs.
//
// The cases are compiled once; each build of the suite (the one against the reference vesk, the
// installed one, those against the fake product) links them with its own product_path.cpp,
// whose generated header holds the path as configured, byte for byte.

#include <string_view>

namespace suite {

extern const std::string_view product_path;

}  // namespace suite
