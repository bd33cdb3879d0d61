#pragma once

#include "libcommon/utility/types.h"

#include <log4cplus/logger.h>

#include <QHash>
#include <QList>
#include <QObject>
#include <QPixmap>
#include <QString>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ZYN {

class SyncFileItem;
class QtLoggingThread;
class VfsWorker;
class Vfs;

namespace sentry {
class Handler;
}

} // namespace ZYN

// Every back end answers this cast; the plug-in loader relies on it.
Q_DECLARE_INTERFACE(ZYN::Vfs, "Vfs")

namespace ZYN {

// How one virtual-files back end is set up for its sync.
struct VfsSetupParams {
        int32_t syncDbId = -1;
        int32_t driveId = -1; // the service's id of the drive
        int32_t userId = -1;  // the service's id of the user
        SyncPath localPath;
        SyncPath targetPath;
        std::string namespaceCLSID;
        // Passes a command line to the file-manager extensions.
        std::function<void(const SyncName &command, bool broadcast)> executeCommand;
        // The server's logger unless the owner gives another (a default-made log4cplus logger cannot log).
        log4cplus::Logger logger = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("Main"));
        std::shared_ptr<sentry::Handler> sentryHandler;
};

// The state of one item as the back end knows it.
struct VfsStatus {
        bool isPlaceholder = false;
        bool isHydrated = false;
        bool isSyncing = false;
        int16_t progress = 0; // percent of a running transfer
};

// Hash of a string-keyed map that can be searched with any string-like key.
struct VfsStringHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using VfsAppTable = std::unordered_map<std::string, std::string, VfsStringHash, std::equal_to<>>;

// The virtual-files back end of one sync. The server and the plug-in both compile this class and
// share its objects, so the order of its virtual operations is part of the plug-in interface.
class Vfs : public QObject {
        Q_OBJECT
        Q_INTERFACES(ZYN::Vfs)

    public:
        static constexpr int workerHydration = 0;
        static constexpr int workerDehydration = 1;
        static constexpr int nbWorkerTypes = 2;
        static constexpr int defaultNbWorkers = 5;

        using SyncFileStatusCallback = std::function<ExitInfo(int syncDbId, const SyncPath &path, SyncFileStatus &status)>;
        using SyncFileSyncingCallback = std::function<ExitInfo(int syncDbId, const SyncPath &path, bool &syncing)>;
        using SetSyncFileSyncingCallback = std::function<ExitInfo(int syncDbId, const SyncPath &path, bool syncing)>;

        // One queue of paths and the pool of threads that serves it. The standard mutex and condition
        // variable, not Qt's: Qt's wait condition releases and retakes the mutex inside its own library,
        // where the thread sanitizer cannot see it, so it took every queue access for a race.
        struct WorkerInfo {
                std::mutex mutex;           // guards queue, stop and running; no other lock is taken under it
                std::deque<SyncPath> queue; // producers add at the front, workers take from the back
                std::condition_variable queueWC;
                bool stop = false;
                // Workers started and not yet out of their loop. The stop waits for it to reach zero
                // before it deletes them: QThread::wait synchronises inside Qt, where the thread
                // sanitizer cannot see it, so without this every worker's last access looked racy.
                int running = 0;
                std::condition_variable endedWC;
                // Touched only by the thread that starts and stops the pool.
                QList<QtLoggingThread *> threadList;
                QList<VfsWorker *> workerList;
        };

        explicit Vfs(const VfsSetupParams &vfsSetupParams, QObject *parent = nullptr);
        ~Vfs() override;

        virtual VirtualFileMode mode() const = 0;
        virtual bool showPinStateActions() const = 0;
        virtual ExitInfo updateMetadata(const SyncPath &path, int64_t creationTime, int64_t modificationTime, int64_t size,
                                        const NodeId &fileId) = 0;
        virtual ExitInfo createPlaceholder(const SyncPath &relativeLocalPath, const SyncFileItem &item) = 0;
        virtual ExitInfo dehydratePlaceholder(const SyncPath &path) = 0;
        virtual ExitInfo convertToPlaceholder(const SyncPath &path, const SyncFileItem &item) = 0;
        virtual ExitInfo updateFetchStatus(const SyncPath &tmpPath, const std::string &status) = 0;
        virtual ExitInfo updateFetchStatus(const SyncPath &tmpPath, const SyncPath &path, int64_t received, bool &canceled,
                                           bool &finished) = 0;
        virtual ExitInfo forceStatus(const SyncPath &path, const VfsStatus &vfsStatus) = 0;
        // Called once at the end of each propagation pass; the result is not used.
        virtual bool propagationEnded() { return true; }
        virtual ExitInfo isDehydratedPlaceholder(const SyncPath &path, bool &isDehydrated) = 0;
        virtual ExitInfo setPinState(const SyncPath &path, PinState state) = 0;
        virtual PinState pinState(const SyncPath &path) = 0;
        virtual ExitInfo status(const SyncPath &path, VfsStatus &vfsStatus) = 0;
        virtual ExitInfo setThumbnail(const SyncPath &path, const QPixmap &pixmap) = 0;
        virtual ExitInfo setAppExcludeList() = 0;
        // The applications whose file accesses must not trigger downloads.
        virtual ExitInfo getFetchingAppList(VfsAppTable &appTable) = 0;
        virtual ExitInfo getFetchingAppList(QHash<QString, QString> &appTable) = 0;

    private:
        virtual void exclude(const SyncPath &path) = 0;

    public:
        virtual bool isExcluded(const SyncPath &path) = 0;
        virtual bool fileStatusChanged(const SyncPath &path, SyncFileStatus status) = 0;
        virtual void convertDirContentToPlaceholder(const QString &folderPath, bool isHydrated) {}
        // Turns a placeholder back into a plain item.
        virtual void clearFileAttributes(const SyncPath &path) = 0;
        virtual void dehydrate(const SyncPath &path) = 0;
        virtual void hydrate(const SyncPath &path) = 0;
        virtual void cancelHydrate(const SyncPath &path) = 0;

    protected:
        virtual ExitInfo startImpl(bool &stateFlag1, bool &stateFlag2, bool &stateFlag3) = 0;
        virtual void stopImpl(bool unregister) = 0;

    public:
        ExitInfo start(bool &stateFlag1, bool &stateFlag2, bool &stateFlag3);
        void stop(bool unregister);
        bool isStarted() const { return _started; }

        ExitInfo checkIfPathIsValid(const SyncPath &path, bool shouldExist,
                                    const SourceLocation &location = SourceLocation::currentLoc()) const;
        // The result a back end returns after one of its own operations on the item failed.
        ExitInfo handleVfsError(const SyncPath &path, const SourceLocation &location = SourceLocation::currentLoc()) const;
        static ExitInfo defaultVfsError(const SourceLocation &location = SourceLocation::currentLoc()) {
            return {ExitCode::SystemError, ExitCause::FileAccessError, location};
        }

        const std::string &namespaceCLSID() const { return _vfsSetupParams.namespaceCLSID; }
        void setNamespaceCLSID(const std::string &clsid) { _vfsSetupParams.namespaceCLSID = clsid; }
        log4cplus::Logger logger() const { return _vfsSetupParams.logger; }
        bool extendedLog() const { return _extendedLog; }
        void setExtendedLog(bool extendedLog) { _extendedLog = extendedLog; }

        void setSyncFileStatusCallback(const SyncFileStatusCallback &callback) { _syncFileStatus = callback; }
        void setSyncFileSyncingCallback(const SyncFileSyncingCallback &callback) { _syncFileSyncing = callback; }
        void setSetSyncFileSyncingCallback(const SetSyncFileSyncingCallback &callback) { _setSyncFileSyncing = callback; }

    Q_SIGNALS:
        void beginHydrating();
        void doneHydrating();

    protected:
        // Starts the hydration and dehydration pools; a back end that needs them calls it once, at the end of
        // its constructor. Nothing is started without a Qt application object.
        void startWorkerThreads();
        // Stops and joins every worker: the ones at work finish their item first, queued paths are dropped.
        // A back end whose workers are started calls it from its own destructor, while its hydrate and
        // dehydrate are still there; the base destructor calls it again, which then does nothing.
        void stopWorkerThreads();
        // Sets the stop flags and wakes the waiting workers, without waiting for them.
        void requestWorkersStop();
        // Adds a path for the workers of one kind and wakes one of them.
        void queueForWorkers(int workerType, const SyncPath &path);

        const VfsSetupParams &vfsSetupParams() const { return _vfsSetupParams; }

        VfsSetupParams _vfsSetupParams;
        std::array<WorkerInfo, nbWorkerTypes> _workerInfo;
        std::array<int, nbWorkerTypes> _nbWorkers{defaultNbWorkers, defaultNbWorkers};

        SyncFileStatusCallback _syncFileStatus;
        SyncFileSyncingCallback _syncFileSyncing;
        SetSyncFileSyncingCallback _setSyncFileSyncing;

        bool _extendedLog = false;
        bool _started = false;

        friend class VfsWorker;
};

// The back end of a sync without placeholders: nothing to do, except telling the file-manager
// extensions the state of an item.
class VfsOff : public Vfs {
        Q_OBJECT

    public:
        explicit VfsOff(const VfsSetupParams &vfsSetupParams, QObject *parent = nullptr);
        explicit VfsOff(QObject *parent = nullptr);
        ~VfsOff() override;

        VirtualFileMode mode() const override { return VirtualFileMode::Off; }
        bool showPinStateActions() const override { return false; }
        ExitInfo updateMetadata(const SyncPath &, int64_t, int64_t, int64_t, const NodeId &) override { return ExitCode::Ok; }
        ExitInfo createPlaceholder(const SyncPath &, const SyncFileItem &) override { return ExitCode::Ok; }
        ExitInfo dehydratePlaceholder(const SyncPath &) override { return ExitCode::Ok; }
        ExitInfo convertToPlaceholder(const SyncPath &, const SyncFileItem &) override { return ExitCode::Ok; }
        ExitInfo updateFetchStatus(const SyncPath &, const std::string &) override { return ExitCode::Ok; }
        ExitInfo updateFetchStatus(const SyncPath &, const SyncPath &, int64_t, bool &, bool &) override { return ExitCode::Ok; }
        ExitInfo forceStatus(const SyncPath &path, const VfsStatus &vfsStatus) override;
        ExitInfo isDehydratedPlaceholder(const SyncPath &, bool &isDehydrated) override {
            isDehydrated = false;
            return ExitCode::Ok;
        }
        ExitInfo setPinState(const SyncPath &, PinState) override { return ExitCode::Ok; }
        PinState pinState(const SyncPath &) override { return PinState::AlwaysLocal; }
        ExitInfo status(const SyncPath &, VfsStatus &vfsStatus) override {
            vfsStatus.isPlaceholder = false;
            vfsStatus.isHydrated = true;
            return ExitCode::Ok;
        }
        ExitInfo setThumbnail(const SyncPath &, const QPixmap &) override { return ExitCode::Ok; }
        ExitInfo setAppExcludeList() override { return ExitCode::Ok; }
        ExitInfo getFetchingAppList(VfsAppTable &) override { return ExitCode::Ok; }
        ExitInfo getFetchingAppList(QHash<QString, QString> &) override { return ExitCode::Ok; }
        bool isExcluded(const SyncPath &) override { return false; }
        bool fileStatusChanged(const SyncPath &, SyncFileStatus) override { return true; }
        void clearFileAttributes(const SyncPath &) override {}
        void dehydrate(const SyncPath &) override {}
        void hydrate(const SyncPath &) override {}
        void cancelHydrate(const SyncPath &) override {}

    protected:
        ExitInfo startImpl(bool &, bool &, bool &) override { return ExitCode::Ok; }
        void stopImpl(bool) override {}

    private:
        void exclude(const SyncPath &) override {}
};

// The command line that tells the file-manager extensions the state of one item: "STATUS:", then the
// syncing flag, the progress, the hydrated flag and the path, separated by U+001E.
SyncName vfsStatusCommand(const SyncPath &path, const VfsStatus &vfsStatus);

} // namespace ZYN
