/*
 * Hands out rising revision numbers under a mutex, from 1, so the first nextRevision() gives 2.
 */
#include "snapshotrevisionhandler.h"

#include <limits>
#include <stdexcept>

namespace ZYN {

uint64_t SnapshotRevisionHandler::nextRevision() {
    const std::scoped_lock lock(_mutex);
    if (_revision == std::numeric_limits<uint64_t>::max()) throw std::overflow_error("Snapshot revision number overflow");
    ++_revision;
    // The largest value is never returned: reaching it throws, and the counter stays there.
    if (_revision == std::numeric_limits<uint64_t>::max()) throw std::overflow_error("Snapshot revision number overflow");
    return _revision;
}

uint64_t SnapshotRevisionHandler::revision() const {
    const std::scoped_lock lock(_mutex);
    return _revision;
}

} // namespace ZYN
