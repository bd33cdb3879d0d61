#pragma once

#include "libcommon/utility/types.h"

#include <list>
#include <utility>

namespace ZYN {

// One change notification: the absolute path where something happened and what happened there.
using FileEvent = std::pair<SyncPath, OperationType>;
using FileEventList = std::list<FileEvent>;

// What a folder watcher needs of the observer it reports to. The local observer implements it; tests give
// small recorders. Every member is called on the watch thread.
class FolderWatcherHost {
    public:
        virtual ~FolderWatcherHost() = default;

        // Applies changes seen under the watched folder, in the order they happened.
        virtual ExitInfo changesDetected(const FileEventList &changes) = 0;
        // Notifications may have been lost: the snapshot must be rebuilt by a full walk.
        virtual void notificationsLost() = 0;
        // The watcher works in a degraded way (e.g. no more watches) and wants the user told; it goes on.
        virtual void watcherDegraded(const ExitInfo &cause) = 0;
        // A catch-up request was served (see FolderWatcher::askCatchUp).
        virtual void caughtUp() {}
};

} // namespace ZYN
