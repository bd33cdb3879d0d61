#pragma once

#include "libcommon/utility/types.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace ZYN {

// The ids of a live snapshot's items in the order their changes took revisions: what changed after a given
// revision can be told without walking the snapshot. It covers the changes after its start revision only;
// the live snapshot starts a new history (dropping this one) when it is rebuilt or when the history grows
// past its cap, and a question reaching further back is answered "unknown". The reader that asks the
// questions forgets the entries it will not ask about again (forgetUpTo), so that an idle history is short.
// Entries are counted by position from the start of the history, forgotten ones included: a copy's length
// keeps naming the same entries after the front is dropped.
// Shared by the live snapshot, which appends, and its frozen copies, which read the entries that existed
// when they were made. Any thread; the mutex is a leaf lock, taken inside the snapshot's.
class SnapshotChangeHistory {
    public:
        explicit SnapshotChangeHistory(uint64_t startRevision) : _startRevision(startRevision) {}

        // Revisions must not decrease from one call to the next.
        void record(uint64_t revision, const NodeId &id);
        // The entries held now.
        std::size_t size() const;
        // The position after the last entry, forgotten ones counted: what a copy records as its length.
        std::size_t end() const;
        // The revision of the last entry; the start revision when there is none.
        uint64_t lastRevision() const;
        // The ids recorded after `revision` among the entries before position `length`; false, nothing added, when
        // the history does not reach back to `revision`.
        [[nodiscard]] bool idsSince(uint64_t revision, std::size_t length, NodeSet &ids) const;
        // Drops the entries up to `revision`: a later question about changes after an earlier revision is then
        // answered "unknown".
        void forgetUpTo(uint64_t revision);

    private:
        mutable std::mutex _mutex;                        // guards the members below
        uint64_t _startRevision;                          // what changed after it is recorded
        std::size_t _forgotten = 0;                       // entries dropped from the front
        std::deque<std::pair<uint64_t, NodeId>> _entries; // by revision, never decreasing
};

} // namespace ZYN
