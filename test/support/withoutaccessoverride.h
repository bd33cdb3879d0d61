#pragma once

#include <functional>

namespace ZYN::test {

// Runs `fn` on a thread of its own that has lost the capabilities which let root ignore
// access rights (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER), then joins it.
// Capabilities are per thread on Linux, so the rest of the process keeps its rights and
// gtest expectations made inside `fn` count as usual. As a plain user nothing needs dropping.
// Returns false (with a gtest failure) if the capabilities could not be dropped.
[[nodiscard]] bool runWithoutAccessOverride(const std::function<void()> &fn);

} // namespace ZYN::test
