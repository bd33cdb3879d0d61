#pragma once

#include "filesystemobserverworker.h"
#include "folderwatcher.h"
#include "localobserverhost.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace ZYN {

class DirectoryEntry;
class SyncDb;
struct FileStat;
struct ItemType;

// The local observer of one sync: keeps the local live snapshot current. Its thread walks the sync folder
// whenever the snapshot is not valid and holds the sync loop back (updating flag) until local changes have been
// quiet for a second, never more than `maxHold` in a row; the folder watcher's thread hands it the changes.
// Owns the folder watcher (filled by the platform subclass), which starts after and stops before the thread.
// Locks: `_observerMutex` serialises change handling, the hand-over of the events queued during a walk and the
// clearing of the updating flag; the live snapshot's own mutex is taken inside it, never around it.
class LocalFileSystemObserverWorker : public FileSystemObserverWorker, public FolderWatcherHost {
    public:
        LocalFileSystemObserverWorker(std::shared_ptr<LocalObserverHost> host, std::shared_ptr<SyncDb> syncDb,
                                      const SyncPath &rootFolder, const std::string &name, const std::string &shortName);
        ~LocalFileSystemObserverWorker() override;

        void start() override;
        void stop() override;
        void forceUpdate() override;
        // False once the updating flag has held the sync back for 10 s in a row, until changes pause.
        bool isUpdating() const override;
        ReplicaSide side() const override { return ReplicaSide::Local; }
        // Served by the folder watcher: the events queued before the request reach the snapshot first.
        [[nodiscard]] uint64_t askCatchUp() override;
        bool caughtUp(uint64_t ticket) const override;

        // FolderWatcherHost
        ExitInfo changesDetected(const FileEventList &changes) override;
        void notificationsLost() override;
        void watcherDegraded(const ExitInfo &cause) override;
        void caughtUp() override;

        static constexpr auto quietPeriod = std::chrono::milliseconds(1000);
        // Tests shorten the longest hold (10 s).
        void setMaxHold(std::chrono::milliseconds maxHold) { _maxHold = std::chrono::nanoseconds(maxHold).count(); }

    protected:
        void execute() override;
        ExitInfo generateInitialSnapshot() override;
        ExitInfo exploreDir(const SyncPath &absoluteDirPath, bool fromChangeDetected);
        void sendAccessDeniedError(const SyncPath &absolutePath);
        // A clashing item is still there when the disk still has it, under its own id, where the snapshot has it.
        bool stillPresent(const SnapshotItem &existing) override;

        std::unique_ptr<FolderWatcher> _folderWatcher;

    private:
        enum class WalkStep { Insert, Skip, Fail };

        ExitInfo checkExploredDir(const SyncPath &absoluteDirPath) const;
        WalkStep exploreEntry(const DirectoryEntry &entry, std::unordered_map<SyncPath, NodeId> &dirIds, ExitInfo &failure);
        ExitInfo handleChange(const SyncPath &absolutePath, OperationType operation);
        ExitInfo handleExisting(const SyncPath &absolutePath, const SyncPath &relativePath, OperationType operation,
                                const FileStat &fileStat, const ItemType &itemType);
        ExitInfo insertNew(const SyncPath &absolutePath, const SyncPath &relativePath, const SnapshotItem &item);
        ExitInfo removeAtPath(const SyncPath &absolutePath, const SyncPath &relativePath, const char *failureText);
        bool excludeChanged(const SyncPath &absolutePath, const SyncPath &relativePath, const NodeId &nodeId, NodeType type);
        [[nodiscard]] bool contentUnchanged(const SyncPath &absolutePath, const NodeId &nodeId, const FileStat &fileStat,
                                            ExitInfo &failure);
        // The status of a changed item, its name matched exactly as written.
        [[nodiscard]] bool statChangedItem(const SyncPath &absolutePath, FileStat &fileStat, IoError &ioError);
        // The sync folder is still where it was; otherwise the snapshot is invalidated and the cause returned.
        ExitInfo checkRootStillThere();
        bool isManagedDevice(const FileStat &fileStat) const;
        SyncPath relativeOf(const SyncPath &absolutePath) const;
        void markUpdating();
        std::chrono::nanoseconds untilNextPass() const;

        std::shared_ptr<LocalObserverHost> _localHost; // the base's host, with the local side's requests
        const SyncPath _rootFolder;
        NodeId _rootNodeId; // the sync database's root row, local side
        // Read at each walk of the whole folder, by the observer's thread; read by the watcher's.
        std::atomic<uint64_t> _rootDevice{0};
        std::atomic<uint64_t> _rootInode{0};
        std::atomic<bool> _rootCaseInsensitive{true}; // until the walk has asked
        // Steady-clock nanoseconds; written by the watcher's and callers' threads, read by the observer's.
        std::atomic<int64_t> _lastUpdateRequestTime;
        std::atomic<int64_t> _holdStart{0}; // when the current hold began; 0 when none
        std::atomic<int64_t> _maxHold{std::chrono::nanoseconds(std::chrono::seconds(10)).count()};
        std::recursive_mutex _observerMutex; // serialises change lists, pending events and clearing the updating flag
};

} // namespace ZYN
