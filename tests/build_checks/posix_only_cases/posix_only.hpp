#pragma once

// A project header beside the source: found through its quoted include, as the real ones are.
inline constexpr int k_posix_only_fixture = 1;
