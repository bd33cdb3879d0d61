#pragma once

#include "localfilesystemobserverworker.h"

namespace ZYN {

// The local observer of this platform: the local observer watching its folder with the inotify watcher.
class LocalFileSystemObserverWorker_linux : public LocalFileSystemObserverWorker {
    public:
        LocalFileSystemObserverWorker_linux(std::shared_ptr<LocalObserverHost> host, std::shared_ptr<SyncDb> syncDb,
                                            const SyncPath &rootFolder, const std::string &name, const std::string &shortName);
        ~LocalFileSystemObserverWorker_linux() override;
};

} // namespace ZYN
