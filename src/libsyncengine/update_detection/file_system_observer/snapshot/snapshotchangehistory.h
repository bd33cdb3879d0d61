#pragma once

#include "libcommon/utility/types.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace ZYN {

// The ids of a live snapshot's items in the order their changes took revisions: what changed after a given
// revision can be told without walking the snapshot. It covers the changes after its start revision only;
// the live snapshot starts a new history (dropping this one) when it is rebuilt or when the history grows
// past its cap, and a question reaching further back is answered "unknown".
// Shared by the live snapshot, which appends, and its frozen copies, which read the entries that existed
// when they were made. Any thread; the mutex is a leaf lock, taken inside the snapshot's.
class SnapshotChangeHistory {
    public:
        explicit SnapshotChangeHistory(uint64_t startRevision) : _startRevision(startRevision) {}

        // Revisions must not decrease from one call to the next.
        void record(uint64_t revision, const NodeId &id);
        std::size_t size() const;
        // The revision of the last entry; the start revision when there is none.
        uint64_t lastRevision() const;
        // The ids recorded after `revision` among the first `length` entries; false, nothing added, when the
        // history does not reach back to `revision`.
        [[nodiscard]] bool idsSince(uint64_t revision, std::size_t length, NodeSet &ids) const;

    private:
        const uint64_t _startRevision;
        mutable std::mutex _mutex;                         // guards _entries
        std::vector<std::pair<uint64_t, NodeId>> _entries; // by revision, never decreasing
};

} // namespace ZYN
