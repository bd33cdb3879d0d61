#pragma once

#include "libcommon/utility/types.h"

// Side helpers shared by SyncDb and its read-only cache.
namespace ZYN::syncdbsides {

// Unknown for Unknown: it names no side, so it has no other one either.
inline ReplicaSide otherSide(ReplicaSide side) {
    switch (side) {
        case ReplicaSide::Local:
            return ReplicaSide::Remote;
        case ReplicaSide::Remote:
            return ReplicaSide::Local;
        case ReplicaSide::Unknown:
            return ReplicaSide::Unknown;
    }
    return ReplicaSide::Unknown;
}

// How a side id is named in the log, after the statement id.
inline const char *sideIdKey(ReplicaSide side) {
    return side == ReplicaSide::Local ? " - nodeIdLocal=" : " - nodeIdDrive=";
}

} // namespace ZYN::syncdbsides
