#pragma once

#include "catchuptickets.h"
#include "filesystemobserverhost.h"
#include "libsyncengine/worker_base/isyncworker.h"
#include "snapshot/livesnapshot.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace ZYN {

class SyncDb;

// Base of the local and the remote observer: a worker thread that keeps the live snapshot of its side
// current. It owns that snapshot, the flags by which the sync loop judges whether it may be copied
// (updating, initializing), and the damped invalidation: the first two failures since a clean cycle only ask
// for a new cycle, the third throws the snapshot away so that it is rebuilt from scratch.
// It also arbitrates name clashes in its snapshot: the item the sync database knows stays (else the first
// one seen), and the other one is blacklisted and reported; an item that left the name clashes with nothing.
// Threads: the observer's own thread runs execute and changes the snapshot; forceUpdate, isUpdating,
// invalidateSnapshot, tryToInvalidateSnapshot, resetInvalidationCount and the catch-up calls may be called from
// any thread.
// Locks, in this order: _invalidationMutex, then the live snapshot's mutex, then the sync database's.
class FileSystemObserverWorker : public ISyncWorker, public SnapshotNameClashArbiter {
    public:
        FileSystemObserverWorker(std::shared_ptr<FileSystemObserverHost> host, std::shared_ptr<SyncDb> syncDb,
                                 const std::string &name, const std::string &shortName, ReplicaSide side);
        ~FileSystemObserverWorker() override;

        // Every start begins with an invalid snapshot and a full rebuild.
        void init() override;
        // Makes the observer look for changes at once (sets the updating flag).
        virtual void forceUpdate();
        virtual bool isUpdating() const { return _updating.load(); }
        // Empties the live snapshot (unless it is already invalid) and asks for a new cycle.
        void invalidateSnapshot();
        // Asks for a new cycle; the third call since the last reset invalidates the snapshot.
        void tryToInvalidateSnapshot();
        void resetInvalidationCount();
        // Catch-up, from any thread: every change made on this side before askCatchUp() returned is in the live
        // snapshot once caughtUp(ticket) is true (or the snapshot is invalid, and the next one sees it). Here the
        // request forces an update, which a subclass serves (see CatchUpTickets); the local observer asks its
        // folder watcher.
        [[nodiscard]] virtual uint64_t askCatchUp();
        virtual bool caughtUp(uint64_t ticket) const { return _catchUp.caughtUp(ticket); }

        LiveSnapshot &liveSnapshot() { return _liveSnapshot; }
        bool initializing() const { return _initializing.load(); }
        virtual ReplicaSide side() const = 0;

        // Name clashes of the live snapshot: see SnapshotNameClashArbiter.
        bool keepExisting(const SnapshotItem &existing, const SnapshotItem &newcomer) override;

    protected:
        [[nodiscard]] virtual ExitInfo generateInitialSnapshot() = 0;
        [[nodiscard]] virtual ExitInfo processEvents() { return ExitCode::Ok; }
        // Whether a clashing item is still where the snapshot has it; the local observer asks the disk.
        virtual bool stillPresent(const SnapshotItem &existing) {
            (void)existing; // the remote side has only the snapshot to go by
            return true;
        }

        // The sync loop waits for the observer to be ready for a cycle: clearing either flag wakes it.
        void setUpdating(bool updating) {
            if (_updating.exchange(updating) && !updating) notifyController();
        }
        void setInitializing(bool initializing) {
            if (_initializing.exchange(initializing) && !initializing) notifyController();
        }

        std::shared_ptr<FileSystemObserverHost> _host; // the same object as the base's _syncPal; may be null
        std::shared_ptr<SyncDb> _syncDb;
        LiveSnapshot _liveSnapshot;
        // Changes seen while the snapshot was not valid; the local observer fills and empties it on its
        // thread only.
        std::list<std::pair<SyncPath, OperationType>> _pendingFileEvents;
        std::mutex _mutex;       // taken by forceUpdate to set _updating and by the long poll to read it
        CatchUpTickets _catchUp; // served by the observer's thread

    private:
        bool isKnown(const NodeId &id);
        void blacklistClashing(const SnapshotItem &refused, const SnapshotItem &kept);
        void requestRestart();

        std::atomic<bool> _updating{false};
        std::atomic<bool> _initializing{true};
        std::mutex _invalidationMutex; // guards _invalidationCount and makes a test-then-invalidate one step
        int32_t _invalidationCount = 0;
};

} // namespace ZYN
