#pragma once

namespace ZYN {

class SnapshotItem;

// What a live snapshot asks when an item takes a name that another item of the same folder holds (equal up
// to Unicode normalisation). Implemented by the observer that owns the snapshot; called on the observer's
// thread with the snapshot's mutex held: it may read the snapshot but must not change it.
class SnapshotNameClashArbiter {
    public:
        virtual ~SnapshotNameClashArbiter() = default;
        // True: `existing` stays and `newcomer` is kept out of the snapshot. False: `existing` is removed, with
        // everything below it, to make room for the newcomer. The arbiter reports whichever it refuses.
        virtual bool keepExisting(const SnapshotItem &existing, const SnapshotItem &newcomer) = 0;
};

} // namespace ZYN
