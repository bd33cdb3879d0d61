#pragma once

#include "snapshot.h"

namespace ZYN {

// A frozen copy of a live snapshot for one sync cycle. Nothing changes it after it is made but its path
// cache; any thread, under the snapshot's mutex.
class ConstSnapshot : public Snapshot {
    public:
        explicit ConstSnapshot(const Snapshot &other) : Snapshot(other) {}
};

} // namespace ZYN
