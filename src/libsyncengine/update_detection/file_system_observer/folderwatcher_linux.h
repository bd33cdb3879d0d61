#pragma once

#include "folderwatcher.h"

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

struct inotify_event;

namespace ZYN {

// The folder watcher on inotify: one watch per directory of the watched tree (links never followed,
// directories on another device left out). Watches for created and moved-in directories are in place before
// their events are handed on; a rename inside the tree is paired by its cookie and reported once, as a Move at
// the new path; a directory moved out loses its watches and is reported as a Delete.
// A watch pass ends on a stop, on lost notifications (queue overflow) or when the folder itself goes away; after
// a lost pass the next pass sets every watch up again and only then tells the host to walk the folder again.
// When the system has no watches left the pass goes on with those it has, tells the host once, and ends after
// `degradedWalkInterval` so that the host walks the folder periodically.
// A catch-up request wakes the watch thread, which reads the queue to its end before it says the request is served.
// Threads: the watch thread runs the passes and every host call; stopWatching and wakeForCatchUp run on the
// calling thread and only write to their eventfd. The watch bookkeeping is touched by the watch thread alone.
class FolderWatcher_linux : public FolderWatcher {
    public:
        FolderWatcher_linux(FolderWatcherHost *host, const SyncPath &folder,
                            std::chrono::milliseconds degradedWalkInterval = std::chrono::seconds(60));
        ~FolderWatcher_linux() override;

    protected:
        void startWatching() override;
        void stopWatching() override;
        void wakeForCatchUp() override;

    private:
        enum class PassEnd { Continue, Stopped, NotificationsLost, FolderGone };

        struct WatchedDir {
                int parentWd = -1;
                std::string name; // the watched folder's absolute path for the top watch
                std::unordered_map<std::string, int> children;
        };
        struct PendingMove {
                uint32_t cookie = 0;
                int wd = -1;
                std::string name;
                bool isDir = false;
        };

        PassEnd watchChanges();
        PassEnd waitAndRead(std::chrono::steady_clock::time_point degradedDeadline);
        // One read of the queue, its events handed on; `empty` when there was nothing left to read.
        PassEnd readEvents(bool &empty);
        PassEnd serveCatchUp();
        void caughtUpTo(uint64_t covering);
        std::optional<PassEnd> handleEvent(const inotify_event &event);
        std::optional<PassEnd> folderGone(ExitCause cause);
        void flushPendingMove();
        void report(const SyncPath &path, OperationType operation);

        // Watches `path` and every directory below it; false only when the system has no watches left.
        bool addWatchTree(const SyncPath &path, int parentWd, const std::string &name);
        // 0, or the errno of the failure.
        int addWatch(const SyncPath &path, int parentWd, const std::string &name, int &wd);
        void removeWatchTree(int wd, bool removeFromKernel);
        int childWatch(int parentWd, const std::string &name) const;
        SyncPath pathOf(int wd) const;
        void noWatchesLeft();
        void closePass();

        const std::chrono::milliseconds _degradedWalkInterval;
        int _stopFd = -1;
        int _catchUpFd = -1; // written by askCatchUp's thread, read by the watch thread
        int _inotifyFd = -1;
        int _rootWd = -1;
        uint64_t _rootDevice = 0;
        bool _degraded = false;
        bool _lostBeforePass = false; // the previous pass ended without seeing everything
        std::unordered_map<int, WatchedDir> _watches;
        std::optional<PendingMove> _pendingMove;
        FileEvent _lastReported;
};

} // namespace ZYN
