#pragma once

#include "libcommon/utility/types.h"

#include <memory>

namespace ZYN {

class SyncDb;

// What the local jobs read of the sync that owns an item. The sync orchestrator implements it; tests give
// plain values. Read from the job's thread only; an implementation answers from state fixed at its start.
class SyncPalView {
    public:
        virtual ~SyncPalView() = default;

        // Row id of the sync's drive in the settings database.
        virtual int driveDbId() const = 0;
        // Absolute path of the sync's local folder.
        virtual SyncPath localPath() const = 0;
        // Path of the sync's remote folder in the drive; empty when the sync covers the whole drive.
        virtual SyncPath targetPath() const = 0;
        virtual std::shared_ptr<SyncDb> syncDb() const = 0;
};

} // namespace ZYN
