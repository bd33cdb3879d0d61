#pragma once

#include <string_view>

namespace ZYN {

// A named point where a test may kill the process as `kill -9` would: no handler, no flush, no destructor.
// The point to stop at is read once from ZYN_TEST_ABORT_AT; when it is unset a call costs one string comparison.
// Used by the crash tests to stop the sync between a change and the row that records it. Thread-safe.
void testAbortPoint(std::string_view point);

} // namespace ZYN
