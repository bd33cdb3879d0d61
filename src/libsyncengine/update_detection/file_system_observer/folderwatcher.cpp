#include "folderwatcher.h"

#include "libcommonserver/log/log.h"

#include <cassert>

namespace ZYN {

FolderWatcher::FolderWatcher(FolderWatcherHost *host, const SyncPath &folder) :
    _logger(Log::mainLogger()), _host(host), _folder(folder) {}

FolderWatcher::~FolderWatcher() {
    // A running watch thread here would be terminated with the process.
    assert(!_thread.joinable());
}

void FolderWatcher::start() {
    LOG_DEBUG(_logger, "Start Folder Watcher");
    _stop = false;
    setExitInfo(ExitInfo(ExitCode::Ok)); // the failure of an earlier run (a lost sync folder, say) is not this run's
    _thread = std::thread([this] { startWatching(); });
}

void FolderWatcher::stop() {
    LOG_DEBUG(_logger, "Stop Folder Watcher");
    _stop = true;
    stopWatching();
    if (_thread.joinable()) _thread.join();
    _thread = std::thread();
}

uint64_t FolderWatcher::askCatchUp() {
    const uint64_t ticket = _catchUp.ask();
    wakeForCatchUp();
    return ticket;
}

ExitInfo FolderWatcher::exitInfo() const {
    const std::scoped_lock lock(_exitInfoMutex);
    return _exitInfo;
}

void FolderWatcher::setExitInfo(const ExitInfo &exitInfo) {
    const std::scoped_lock lock(_exitInfoMutex);
    _exitInfo = exitInfo;
}

} // namespace ZYN
