// The test-only kill switch: compiled in always, inert unless ZYN_TEST_ABORT_AT names a point.
#include "testabortpoint.h"

#include <csignal>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace ZYN {

namespace {
const std::string &chosenPoint() {
    static const std::string point = [] {
        const char *value = std::getenv("ZYN_TEST_ABORT_AT");
        return std::string(value ? value : "");
    }();
    return point;
}
} // namespace

void testAbortPoint(std::string_view point) {
    const std::string &chosen = chosenPoint();
    if (chosen.empty() || chosen != point) return;
    // SIGKILL, not abort(): nothing of the process may run after this line, as after a power cut.
    (void)::kill(::getpid(), SIGKILL);
    std::_Exit(137); // not reached: SIGKILL cannot be caught
}

} // namespace ZYN
