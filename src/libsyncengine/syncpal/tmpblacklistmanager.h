#pragma once

#include "libcommon/utility/types.h"
#include "libsyncengine/worker_base/syncclock.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ZYN {

class SyncNodeCache;
class SyncWorkerHost;

// The temporary blacklist of one sync: an item that fails twice within an hour is taken out of synchronisation
// for an hour. One error map per side in memory; the blacklisted ids are mirrored into the sync-node cache lists
// TmpLocalBlacklist and TmpRemoteBlacklist, which the sync empties at each start.
// Owned by the sync (shared pointer). Called from the sync loop, the step workers, the observers and request
// handling at once: every public operation takes _mutex. Error records and crash-report events are handed on
// after _mutex is released, so the host may call back into the manager.
class TmpBlacklistManager {
    public:
        TmpBlacklistManager(std::shared_ptr<SyncWorkerHost> host, std::shared_ptr<SyncClock> clock,
                            std::shared_ptr<SyncNodeCache> syncNodeCache);
        ~TmpBlacklistManager();
        TmpBlacklistManager(const TmpBlacklistManager &) = delete;
        TmpBlacklistManager &operator=(const TmpBlacklistManager &) = delete;

        // Records one failure; from the second one within the hour on, the item is blacklisted.
        void increaseErrorCount(const NodeId &nodeId, NodeType type, const SyncPath &path, ReplicaSide side,
                                const ExitInfo &exitInfo);
        // Blacklists an item at once; the entries below it on the same side are freed.
        void blacklistItem(const NodeId &nodeId, const SyncPath &path, ReplicaSide side);
        // Drops the entries older than an hour.
        void refreshTmpBlacklist();
        void removeItemFromTmpBlacklist(const NodeId &nodeId, ReplicaSide side);
        // Removes, on each side, the first entry at or under the path.
        void removeItemFromTmpBlacklist(const SyncPath &path);
        // True for the path of any entry of the side and everything under it.
        bool isTmpBlacklisted(const SyncPath &path, ReplicaSide side) const;
        // The ids and paths of the side's entries at the path, above it or below it.
        std::vector<std::pair<NodeId, SyncPath>> entriesOnPath(const SyncPath &path, ReplicaSide side) const;

        static constexpr std::chrono::seconds blacklistDuration{3600};

    private:
        struct TmpErrorEntry {
                std::chrono::steady_clock::time_point lastErrorTime;
                SyncPath path;
        };
        using ErrorMap = std::unordered_map<NodeId, TmpErrorEntry>;

        // Run with _mutex held.
        ErrorMap &errors(ReplicaSide side);
        const ErrorMap &errors(ReplicaSide side) const;
        void insertInBlacklist(const NodeId &nodeId, ReplicaSide side);
        void removeFromTmpBlacklist(const NodeId &nodeId, ReplicaSide side);
        void removeByPath(const SyncPath &path);
        void eraseFromList(const NodeId &nodeId, ReplicaSide side, bool writeBackAlways);
        void logMessage(const std::string &message, const NodeId &nodeId, ReplicaSide side,
                        const SyncPath &path = SyncPath()) const;

        int syncDbId() const;

        std::shared_ptr<SyncWorkerHost> _host;
        std::shared_ptr<SyncClock> _clock;
        std::shared_ptr<SyncNodeCache> _syncNodeCache;
        // Guards both maps and the copy, change and write-back of the cache lists; taken before the cache's mutex.
        mutable std::mutex _mutex;
        ErrorMap _localErrors;
        ErrorMap _remoteErrors;
};

} // namespace ZYN
