#include "vfsworker.h"
#include "libcommonserver/log/log.h"
#include "vfs.h"

namespace ZYN {

VfsWorker::VfsWorker(Vfs *vfs, uint64_t type, uint64_t num, const log4cplus::Logger &logger) :
    _vfs(vfs), _type(type), _num(num), _logger(logger) {}

void VfsWorker::start() {
    LOG_DEBUG(_logger, "Worker with type=" << _type << " and num=" << _num << " started");

    if (_type >= static_cast<uint64_t>(Vfs::nbWorkerTypes)) {
        LOG_ERROR(_logger, "Unknown vfs worker type=" << _type);
        return;
    }
    Vfs::WorkerInfo &workerInfo = _vfs->_workerInfo[_type];
    for (;;) {
        SyncPath path;
        {
            std::unique_lock lock(workerInfo.mutex);
            if (workerInfo.queue.empty() && !workerInfo.stop) {
                LOG_DEBUG(_logger, "Worker with type=" << _type << " and num=" << _num << " waiting");
                workerInfo.queueWC.wait(lock, [&workerInfo] { return !workerInfo.queue.empty() || workerInfo.stop; });
            }
            // Paths still queued when the pool stops are dropped.
            if (workerInfo.stop) break;
            path = std::move(workerInfo.queue.back());
            workerInfo.queue.pop_back();
        }

        LOG_DEBUG(_logger, "Worker with type=" << _type << " and num=" << _num << " working");
        if (_type == Vfs::workerHydration) {
            _vfs->hydrate(path);
        } else {
            _vfs->dehydrate(path);
        }
    }

    LOG_DEBUG(_logger, "Worker with type=" << _type << " and num=" << _num << " ended");
    // The last touch of this object and of the back end: the stop deletes both once every worker got here.
    // Notified under the lock: once the count is zero the stop may destroy the condition variable.
    const std::scoped_lock lock(workerInfo.mutex);
    --workerInfo.running;
    workerInfo.endedWC.notify_all();
}

} // namespace ZYN
