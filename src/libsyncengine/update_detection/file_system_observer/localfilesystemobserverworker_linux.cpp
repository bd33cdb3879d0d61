#include "localfilesystemobserverworker_linux.h"

#include "folderwatcher_linux.h"

namespace ZYN {

LocalFileSystemObserverWorker_linux::LocalFileSystemObserverWorker_linux(std::shared_ptr<LocalObserverHost> host,
                                                                         std::shared_ptr<SyncDb> syncDb,
                                                                         const SyncPath &rootFolder, const std::string &name,
                                                                         const std::string &shortName) :
    LocalFileSystemObserverWorker(std::move(host), std::move(syncDb), rootFolder, name, shortName) {
    _folderWatcher = std::make_unique<FolderWatcher_linux>(this, rootFolder);
}

LocalFileSystemObserverWorker_linux::~LocalFileSystemObserverWorker_linux() {
    // The watch thread calls into this object: it ends before any part of it is destroyed.
    if (_folderWatcher) _folderWatcher->stop();
}

} // namespace ZYN
