#pragma once

#include "libsyncengine/progress/progress.h"
#include "libsyncengine/worker_base/syncfileitem.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace ZYN {

class ProgressInfoHost;

// The progress store of one sync's propagation: the queued items by path and by operation, an item and a byte
// counter with their rates, and the remaining-time estimate the client shows. Propagation completes an item by its
// operation id: several operations can touch one path in a cycle and end in any order. Percentages of transfers
// that are no operation (on-demand downloads) and look-ups from the file manager go by path.
// Owned by the sync (shared pointer). Called from propagation, job threads, the sync loop and the server's
// main thread; every operation takes _mutex. The host's completed-item callback runs with _mutex held, so
// the host must not call back into the store from another thread while it waits on it.
class ProgressInfo {
    public:
        explicit ProgressInfo(std::shared_ptr<ProgressInfoHost> host);
        ~ProgressInfo();
        ProgressInfo(const ProgressInfo &) = delete;
        ProgressInfo &operator=(const ProgressInfo &) = delete;

        // Empties the queues, resets the counters and peak rates, and switches estimate updating off.
        void reset();
        void setEstimatesRunning(bool running) { _estimatesRunning = running; }

        // Queues the item under its new path when it has one, else its path, and under its operation id when it has
        // one. False when the path cannot be normalised.
        [[nodiscard]] bool initProgress(const SyncFileItem &item);
        // The first item queued for the path.
        [[nodiscard]] bool getSyncFileItem(const SyncPath &path, SyncFileItem &item);
        // The item queued for the operation.
        [[nodiscard]] bool getSyncFileItem(UniqueId operationId, SyncFileItem &item);
        // These three answer true also without a queued item (an operation that was not queued has nothing to show).
        bool setSyncFileItemRemoteId(UniqueId operationId, const NodeId &remoteNodeId);
        bool setProgress(const SyncPath &path, int percentage);
        bool setProgressComplete(UniqueId operationId, SyncFileStatus status);

        void updateEstimates();
        ProgressEstimate totalEstimate();

        int64_t completedFiles();
        int64_t totalFiles();
        int64_t completedBytes();
        int64_t totalBytes();

        static bool countsAsFile(const SyncFileItem &item);
        static bool countsBytes(const SyncFileItem &item);

    private:
        struct TrackedItem {
                SyncFileItem _item;
                Progress _estimator;
        };
        using ItemMap = std::map<SyncPath, std::deque<TrackedItem>>;
        using ItemPosition = std::pair<ItemMap::iterator, std::deque<TrackedItem>::iterator>;

        // Run with _mutex held.
        ItemMap::iterator getItemIterator(const SyncPath &path);
        // The entry and queue position of the operation's item; nothing when it has none.
        std::optional<ItemPosition> findOperation(UniqueId operationId);
        void refreshCompletedBytes();
        int64_t optimisticRemainingTime() const;

        std::shared_ptr<ProgressInfoHost> _host;
        // Guards every field below but _estimatesRunning. Recursive: the estimate and completion operations call
        // each other's helpers, and the host's callback may read the store on the same thread.
        std::recursive_mutex _mutex;
        ItemMap _itemsByPath;
        // The key in _itemsByPath of each queued item that has an operation id.
        std::unordered_map<UniqueId, SyncPath> _pathByOperation;
        Progress _bytesProgress;
        Progress _filesProgress;
        int64_t _doneBytes = 0;
        double _peakFileRate = 10;
        double _peakByteRate = 2e6;
        std::atomic<bool> _estimatesRunning{false};
};

} // namespace ZYN
