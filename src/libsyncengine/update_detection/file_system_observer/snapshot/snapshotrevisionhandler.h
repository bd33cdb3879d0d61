#pragma once

#include <cstdint>
#include <mutex>

namespace ZYN {

// The change counter of one live snapshot: every change of one of its items takes the next revision.
// Shared by the live snapshot and its items; any thread. Its mutex is taken inside the snapshot's, never
// the other way round.
class SnapshotRevisionHandler {
    public:
        // The next revision (the first one handed out is 2). Throws std::overflow_error when the counter
        // reaches the largest value; the counter then stays there.
        uint64_t nextRevision();
        uint64_t revision() const;

    private:
        mutable std::mutex _mutex; // guards _revision
        uint64_t _revision = 1;
};

} // namespace ZYN
