#pragma once

#include "libsyncengine/progress/progress.h"
#include "libsyncengine/syncpal/syncfileitem.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace ZYN {

class ProgressInfoHost;

// The progress store of one sync's propagation: the queued items by path, an item and a byte counter with
// their rates, and the remaining-time estimate the client shows.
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

        // Queues the item under its new path when it has one, else its path. False when the path cannot be normalised.
        [[nodiscard]] bool initProgress(const SyncFileItem &item);
        // The first item queued for the path.
        [[nodiscard]] bool getSyncFileItem(const SyncPath &path, SyncFileItem &item);
        // These three answer true also for a path without queue (an operation that was not queued).
        bool setSyncFileItemRemoteId(const SyncPath &path, const NodeId &remoteNodeId);
        bool setProgress(const SyncPath &path, int percentage);
        bool setProgressComplete(const SyncPath &path, SyncFileStatus status);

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

        // Run with _mutex held.
        ItemMap::iterator getItemIterator(const SyncPath &path);
        void refreshCompletedBytes();
        int64_t optimisticRemainingTime() const;

        std::shared_ptr<ProgressInfoHost> _host;
        // Guards every field below but _estimatesRunning. Recursive: the estimate and completion operations call
        // each other's helpers, and the host's callback may read the store on the same thread.
        std::recursive_mutex _mutex;
        ItemMap _itemsByPath;
        Progress _bytesProgress;
        Progress _filesProgress;
        int64_t _doneBytes = 0;
        double _peakFileRate = 10;
        double _peakByteRate = 2e6;
        std::atomic<bool> _estimatesRunning{false};
};

} // namespace ZYN
