#pragma once

#include "libcommon/utility/types.h"

namespace ZYN {

// One row of table `migration_selectivesync`: a selective-sync entry kept for a sync taken over
// from an older configuration.
class MigrationSelectiveSync {
    public:
        MigrationSelectiveSync() = default;
        MigrationSelectiveSync(int syncDbId, const SyncPath &path, SyncNodeType type) :
            _syncDbId(syncDbId), _path(path), _type(type) {}

        int syncDbId() const { return _syncDbId; }
        const SyncPath &path() const { return _path; }
        SyncNodeType type() const { return _type; }

        void setSyncDbId(int syncDbId) { _syncDbId = syncDbId; }
        void setPath(const SyncPath &path) { _path = path; }
        void setType(SyncNodeType type) { _type = type; }

        bool operator==(const MigrationSelectiveSync &) const = default;

    private:
        int _syncDbId = 0;
        SyncPath _path;
        SyncNodeType _type = SyncNodeType::Undefined;
};

} // namespace ZYN
