#pragma once

#include "libcommon/utility/types.h"
#include "libsyncengine/worker_base/syncclock.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ZYN {

class SyncNodeCache;
class SyncWorkerHost;

// The temporary blacklist of one sync: an item that fails twice within an hour is taken out of synchronisation
// for an hour. An item refused for a cause that lasts until someone acts (a read-only folder) is set aside at once
// with that cause and tried again after a delay that doubles with each new refusal, up to a cap. One error map per side in memory; the blacklisted ids are mirrored into the sync-node cache lists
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
        // Blacklists an item at once for a lasting cause, until its retry delay has passed (see retryDelay); the
        // entries below it on the same side are freed. The caller records the error.
        void setAside(const NodeId &nodeId, const SyncPath &path, ReplicaSide side, ExitCause cause);
        // Drops the entries older than an hour, and those set aside whose retry delay has passed.
        void refreshTmpBlacklist();
        void removeItemFromTmpBlacklist(const NodeId &nodeId, ReplicaSide side);
        // Removes, on each side, the first entry at or under the path.
        void removeItemFromTmpBlacklist(const SyncPath &path);
        // True for the path of any entry of the side and everything under it.
        bool isTmpBlacklisted(const SyncPath &path, ReplicaSide side) const;
        // The ids and paths of the side's entries at the path, above it or below it.
        std::vector<std::pair<NodeId, SyncPath>> entriesOnPath(const SyncPath &path, ReplicaSide side) const;

        // The cause an item was set aside for; nullopt when it is not set aside.
        std::optional<ExitCause> setAsideCause(const NodeId &nodeId, ReplicaSide side) const;

        static constexpr std::chrono::seconds blacklistDuration{3600};
        static constexpr std::chrono::seconds firstRetryDelay{30};
        static constexpr std::chrono::seconds maxRetryDelay{3600};
        // After that long without a refusal an item's count starts again.
        static constexpr std::chrono::seconds refusalMemory{4 * 3600};
        // How long an item set aside for the `refusals`-th time in a row waits: doubling from the first delay, capped.
        static std::chrono::seconds retryDelay(int refusals);
        // A cause that lasts until someone acts, for which an item is set aside rather than blacklisted.
        static bool isLastingCause(ExitCause cause) {
            return cause == ExitCause::ReadOnlyFileSystem || cause == ExitCause::FolderNotWritable;
        }

    private:
        struct TmpErrorEntry {
                std::chrono::steady_clock::time_point lastErrorTime;
                SyncPath path;
                std::optional<ExitCause> lastingCause; // set for an item set aside, which leaves at retryAt
                std::chrono::steady_clock::time_point retryAt;
        };
        using ErrorMap = std::unordered_map<NodeId, TmpErrorEntry>;
        // The refusals in a row of the items set aside, kept after they leave the list so the next delay grows.
        struct Refusals {
                int count = 0;
                std::chrono::steady_clock::time_point last;
        };
        using RefusalMap = std::unordered_map<NodeId, Refusals>;

        // Run with _mutex held.
        ErrorMap &errors(ReplicaSide side);
        const ErrorMap &errors(ReplicaSide side) const;
        void freeEntriesBelow(const NodeId &nodeId, const SyncPath &path, ReplicaSide side);
        bool expired(const TmpErrorEntry &entry, std::chrono::steady_clock::time_point now) const;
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
        // Guards the four maps and the copy, change and write-back of the cache lists; taken before the cache's mutex.
        mutable std::mutex _mutex;
        ErrorMap _localErrors;
        ErrorMap _remoteErrors;
        RefusalMap _localRefusals;
        RefusalMap _remoteRefusals;
};

} // namespace ZYN
