/*
 * Shared part of every virtual-files back end: start and stop wrap startImpl and stopImpl behind a
 * started flag, checkIfPathIsValid turns IoHelper's answers into ExitInfo results, and two worker
 * pools serve hydration and dehydration paths. Each pool's WorkerInfo keeps a queue, a stop flag
 * and a running count under one mutex; queueForWorkers feeds it, requestWorkersStop raises the
 * flag, and stopWorkerThreads waits for running to reach zero before joining and deleting. VfsOff
 * only forwards status commands.
 */
#include "vfs.h"
#include "qtloggingthread.h"
#include "vfsworker.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include <QCoreApplication>

namespace ZYN {

Vfs::Vfs(const VfsSetupParams &vfsSetupParams, QObject *parent) : QObject(parent), _vfsSetupParams(vfsSetupParams) {}

Vfs::~Vfs() {
    stopWorkerThreads();
}

ExitInfo Vfs::start(bool &stateFlag1, bool &stateFlag2, bool &stateFlag3) {
    // Repeated starts return Ok without calling startImpl; the flag is set only on Ok, so a failed
    // start can be retried.
    if (_started) return ExitCode::Ok;
    const ExitInfo exitInfo = startImpl(stateFlag1, stateFlag2, stateFlag3);
    _started = exitInfo.code() == ExitCode::Ok;
    return exitInfo;
}

void Vfs::stop(bool unregister) {
    if (!_started) return;
    stopImpl(unregister);
    _started = false;
}

ExitInfo Vfs::checkIfPathIsValid(const SyncPath &path, bool shouldExist, const SourceLocation &location) const {
    if (path.empty()) {
        LOG_WARN(logger(), "Empty path provided in Vfs::checkIfPathIsValid");
        return {ExitCode::SystemError, ExitCause::InvalidArgument, location};
    }

    bool exists = false;
    IoError ioError = IoError::Success;
    if (!IoHelper::checkIfPathExists(path, exists, ioError, IoHelper::PathCheckOption::StatusOnly)) {
        LOG_WARN(logger(), "Error in IoHelper::checkIfPathExists: " << formatIoError(path, ioError));
        return {ExitCode::SystemError, ExitCause::Unknown, location};
    }
    // The check can succeed yet leave AccessDenied in ioError; that case is sorted out before
    // exists is used.
    if (ioError == IoError::AccessDenied) {
        LOG_WARN(logger(), "File access error: " << formatIoError(path, ioError));
        return {ExitCode::SystemError, ExitCause::FileAccessError, location};
    }
    if (exists != shouldExist) {
        if (shouldExist) {
            LOG_DEBUG(logger(), "File doesn't exist: " << formatSyncPath(path));
            return {ExitCode::SystemError, ExitCause::NotFound, location};
        }
        LOG_DEBUG(logger(), "File already exists: " << formatSyncPath(path));
        return {ExitCode::SystemError, ExitCause::FileExists, location};
    }
    return ExitCode::Ok;
}

ExitInfo Vfs::handleVfsError(const SyncPath &path, const SourceLocation &location) const {
    // A missing or unreadable item gives its own cause; only an item that checks out gets the
    // generic file-access error.
    if (const ExitInfo exitInfo = checkIfPathIsValid(path, true, location); !exitInfo) return exitInfo;
    return defaultVfsError(location);
}

void Vfs::startWorkerThreads() {
    if (!QCoreApplication::instance()) return;

    for (int type = 0; type < nbWorkerTypes; ++type) {
        WorkerInfo &workerInfo = _workerInfo[type];
        for (int num = 0; num < _nbWorkers[type]; ++num) {
            auto *thread = new QtLoggingThread();
            workerInfo.threadList.append(thread);
            auto *worker = new VfsWorker(this, static_cast<uint64_t>(type), static_cast<uint64_t>(num), logger());
            workerInfo.workerList.append(worker);
            {
                // Raised before the thread starts, so an early stop still waits for this worker.
                const std::scoped_lock lock(workerInfo.mutex);
                ++workerInfo.running;
            }
            // Moved before start, so the worker's start slot runs in its own thread.
            worker->moveToThread(thread);
            connect(thread, &QThread::started, worker, &VfsWorker::start);
            thread->start();
            if (!thread->isRunning()) {
                // No thread could be made: there is no worker to wait for at the stop.
                LOG_WARN(logger(), "Failed to start a vfs worker thread, type=" << type << " num=" << num);
                const std::scoped_lock lock(workerInfo.mutex);
                --workerInfo.running;
            }
        }
    }
}

void Vfs::requestWorkersStop() {
    for (WorkerInfo &workerInfo : _workerInfo) {
        {
            const std::scoped_lock lock(workerInfo.mutex);
            // Set under the mutex so a worker between its check and its wait cannot miss the
            // wake-up.
            workerInfo.stop = true;
        }
        workerInfo.queueWC.notify_all();
    }
}

void Vfs::stopWorkerThreads() {
    requestWorkersStop();
    // A worker finishes the item it holds; it is never killed in the middle of a file.
    for (WorkerInfo &workerInfo : _workerInfo) {
        {
            std::unique_lock lock(workerInfo.mutex);
            workerInfo.endedWC.wait(lock, [&workerInfo] { return workerInfo.running == 0; });
        }
        // Event loops end only after every worker is out of its loop; workers are deleted before
        // their threads, and a second call finds empty lists and returns.
        for (QtLoggingThread *thread : std::as_const(workerInfo.threadList)) {
            thread->quit();
            thread->wait();
        }
        qDeleteAll(workerInfo.workerList);
        workerInfo.workerList.clear();
        qDeleteAll(workerInfo.threadList);
        workerInfo.threadList.clear();
    }
}

void Vfs::queueForWorkers(int workerType, const SyncPath &path) {
    WorkerInfo &workerInfo = _workerInfo[workerType];
    {
        const std::scoped_lock lock(workerInfo.mutex);
        // Front in, back out: paths are served in queue order; workerType must be workerHydration
        // or workerDehydration.
        workerInfo.queue.push_front(path);
    }
    workerInfo.queueWC.notify_one();
}

SyncName vfsStatusCommand(const SyncPath &path, const VfsStatus &vfsStatus) {
    static const std::string separator = "\x1E"; // U+001E in UTF-8
    // Syncing, progress 40 and not hydrated give STATUS:1, 40 and 0, each followed by U+001E, then
    // the path.
    const std::string command = std::string("STATUS:") + (vfsStatus.isSyncing ? "1" : "0") + separator +
                                std::to_string(vfsStatus.progress) + separator + (vfsStatus.isHydrated ? "1" : "0") + separator;
    return CommonUtility::s2ws(command) + path.native();
}

VfsOff::VfsOff(const VfsSetupParams &vfsSetupParams, QObject *parent) : Vfs(vfsSetupParams, parent) {}

VfsOff::VfsOff(QObject *parent) : Vfs(VfsSetupParams(), parent) {}

VfsOff::~VfsOff() = default;

ExitInfo VfsOff::forceStatus(const SyncPath &path, const VfsStatus &vfsStatus) {
    // The existence check uses the full path, but the command carries path as given; without
    // executeCommand nothing is sent and Ok is still returned.
    const SyncPath fullPath = _vfsSetupParams.localPath / path;
    if (const ExitInfo exitInfo = checkIfPathIsValid(fullPath, true); !exitInfo) return exitInfo;

    LOG_DEBUG(logger(), "Send status to the Finder extension for file/directory " << fullPath);
    if (_vfsSetupParams.executeCommand) _vfsSetupParams.executeCommand(vfsStatusCommand(path, vfsStatus), true);
    return ExitCode::Ok;
}

} // namespace ZYN
