#pragma once

namespace ZYN {

class SnapshotItem;

// What a live snapshot asks when an item takes a name that another item of the same folder holds (equal up
// to Unicode normalisation). Implemented by the observer that owns the snapshot; called on the observer's
// thread with the snapshot's mutex held, so it must not call back into the snapshot.
class SnapshotNameClashArbiter {
    public:
        virtual ~SnapshotNameClashArbiter() = default;
        // True: `existing` stays and `newcomer` is kept out of the snapshot; the arbiter then has blacklisted
        // and reported the newcomer. False: `existing` is removed to make room for the newcomer.
        virtual bool keepExisting(const SnapshotItem &existing, const SnapshotItem &newcomer) = 0;
};

} // namespace ZYN
