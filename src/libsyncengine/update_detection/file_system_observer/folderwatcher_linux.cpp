/*
 * Watches the synchronized folder on Linux through inotify and hands each change to the host as an
 * absolute path with an operation type. The watch thread runs one pass after another in
 * startWatching. Each pass opens an inotify descriptor and puts a watch on every directory of the
 * tree, recording it in _watches by descriptor with its parent descriptor, name and children. It
 * then polls the inotify, stop and catch-up descriptors until it ends. Event paths are rebuilt by
 * walking _watches up to the root, and a moved-from event waits in _pendingMove until its partner
 * or a timeout decides between Move and Delete.
 */
#include "folderwatcher_linux.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ZYN {

namespace {

// IN_ONLYDIR makes a watch fail on anything but a directory, IN_DONT_FOLLOW keeps a link from
// being watched as its target, and IN_EXCL_UNLINK stops events for children once they are
// unlinked.
constexpr uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                               IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr size_t readBufferSize = 256 * 1024;
// How long the second half of a rename may lag behind the first before the item counts as moved out.
constexpr int movePairingWaitMs = 20;
// Pause between a pass that ended without a stop and the next one; it is a poll on the stop
// eventfd, so a stop request cuts it short.
constexpr auto passRetryDelay = std::chrono::milliseconds(100);

} // namespace

FolderWatcher_linux::FolderWatcher_linux(FolderWatcherHost *host, const SyncPath &folder,
                                         std::chrono::milliseconds degradedWalkInterval) :
    FolderWatcher(host, folder), _degradedWalkInterval(degradedWalkInterval) {
    // Both eventfds live as long as the object, across runs and passes, so other threads can write
    // to them at any time; non-blocking so the draining reads never hang. If either fails it stays
    // negative: without _stopFd a run ends at once with SystemError, and without _catchUpFd only
    // two descriptors are polled.
    _stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    _catchUpFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_stopFd < 0 || _catchUpFd < 0) LOG_WARN(_logger, "eventfd failed: " << strerror(errno));
}

// Only the eventfds are closed here; the inotify descriptor belongs to a pass and is closed by
// closePass.
FolderWatcher_linux::~FolderWatcher_linux() {
    if (_stopFd >= 0) close(_stopFd);
    if (_catchUpFd >= 0) close(_catchUpFd);
}

void FolderWatcher_linux::wakeForCatchUp() {
    const uint64_t one = 1;
    // An eventfd write adds 1 to its counter, so several requests made before the thread wakes
    // leave one readable state, which serveCatchUp serves together.
    if (_catchUpFd >= 0 && write(_catchUpFd, &one, sizeof(one)) < 0) {
        LOG_WARN(_logger, "Failed to wake the watch thread: " << strerror(errno));
    }
}

void FolderWatcher_linux::stopWatching() {
    LOGW_DEBUG(_logger, "Stop watching folder: " << formatSyncPath(_folder));
    const uint64_t one = 1;
    // FolderWatcher::stop has already set the stop flag, so whichever poll the watch thread sits
    // in (waitAndRead or the retry wait) returns and the flag is seen.
    if (_stopFd >= 0 && write(_stopFd, &one, sizeof(one)) < 0) {
        LOG_WARN(_logger, "Failed to wake the watch thread: " << strerror(errno));
    }
}

void FolderWatcher_linux::startWatching() {
    LOGW_DEBUG(_logger, "Start watching folder: " << formatSyncPath(_folder));
    LOG_DEBUG(_logger, "Free space on disk: " << Utility::getFreeDiskSpace(_folder) << " bytes.");
    if (_stopFd < 0) {
        setExitInfo({ExitCode::SystemError, ExitCause::Unknown});
        return;
    }
    // A stop written in an earlier run leaves the counter nonzero; without this drain the first
    // poll would see a stop at once and the new run would end. On an empty counter the read fails
    // with EAGAIN, which is ignored.
    uint64_t drained = 0; // a stop request of an earlier run
    (void)!read(_stopFd, &drained, sizeof(drained));

    // False on the first pass of a run, so notificationsLost is not sent for it.
    _lostBeforePass = false;
    while (!stopAsked()) {
        const PassEnd end = watchChanges();
        // Runs after every pass, including one ended by a stop, so no inotify descriptor or watch
        // map outlives its pass.
        closePass();
        // FolderGone and NotificationsLost fall through: after the wait a new pass starts and,
        // once set up, reports the lost notifications.
        if (stopAsked() || end == PassEnd::Stopped) break;
        // Whatever happened between this pass and the next one was not seen.
        _lostBeforePass = true;
        pollfd stopPoll{_stopFd, POLLIN, 0};
        (void)poll(&stopPoll, 1, static_cast<int>(passRetryDelay.count()));
    }
    LOGW_DEBUG(_logger, "Folder watching stopped: " << formatSyncPath(_folder));
}

FolderWatcher_linux::PassEnd FolderWatcher_linux::watchChanges() {
    LOG_DEBUG(_logger, "Start watching changes");
    // A new descriptor per pass: after an overflow the old queue and its watches are discarded
    // entirely rather than repaired.
    _inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_inotifyFd < 0) {
        const int error = errno;
        LOG_WARN(_logger, "inotify_init1 failed: " << strerror(error));
        // EMFILE is reported as NotEnoughINotifyWatches and any other errno as Unknown; the run
        // still retries after the delay.
        setExitInfo({ExitCode::SystemError, error == EMFILE ? ExitCause::NotEnoughINotifyWatches : ExitCause::Unknown});
        return PassEnd::FolderGone;
    }
    struct stat rootStat {};
    if (stat(_folder.c_str(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode)) {
        LOGW_WARN(_logger, "Failed to watch " << formatSyncPath(_folder) << " - error:" << strerror(errno));
        return *folderGone(Utility::exitCauseFromInaccessibleSyncDirectory(_folder));
    }
    // Kept so that addWatchTree leaves out every directory on another device.
    _rootDevice = rootStat.st_dev;
    _degraded = false;
    // The walk that follows every new pass (the first, or after lost notifications) sees what was asked before.
    const uint64_t coveredByWalk = _catchUp.asked();
    // ENOSPC on the root means the system has no watches left: the pass goes on degraded. Any
    // other error ends the pass with a cause derived from the folder's accessibility.
    const int rootError = addWatch(_folder, -1, _folder.native(), _rootWd);
    if (rootError != 0 && rootError != ENOSPC) {
        LOGW_WARN(_logger, "Failed to watch " << formatSyncPath(_folder) << " - error:" << strerror(rootError));
        return *folderGone(Utility::exitCauseFromInaccessibleSyncDirectory(_folder));
    }
    // Reset to Ok only once the root watch is in place, so the failure of a previous pass stays
    // visible until then.
    setExitInfo({ExitCode::Ok});
    // With parentWd -1, addWatchTree reuses _rootWd for the top directory instead of adding it
    // again.
    if (rootError == ENOSPC || !addWatchTree(_folder, -1, _folder.native())) noWatchesLeft();
    passReady();
    if (_lostBeforePass) {
        _lostBeforePass = false;
        // Sent only after every watch is set, so the host's walk never begins before changes are
        // being recorded; changes made during the walk then arrive as events.
        _host->notificationsLost();
    }
    caughtUpTo(coveredByWalk);

    // Computed once per pass. When it passes in degraded mode the pass ends as lost notifications,
    // and the next pass asks the host for a new walk. With the default 60 s, a degraded watcher
    // walks again about every 60 s plus the 100 ms retry delay.
    const auto degradedDeadline = std::chrono::steady_clock::now() + _degradedWalkInterval;
    for (;;) {
        if (stopAsked()) return PassEnd::Stopped;
        if (const PassEnd end = waitAndRead(degradedDeadline); end != PassEnd::Continue) return end;
    }
}

FolderWatcher_linux::PassEnd FolderWatcher_linux::waitAndRead(std::chrono::steady_clock::time_point degradedDeadline) {
    // -1 waits without limit. With a pending move it is 20 ms. When degraded, the time left to the
    // deadline also bounds it, clamped at 0. For example, 5000 ms left with a pending move gives
    // min(20, 5000) = 20, and a deadline already past gives 0, so poll returns at once.
    int timeoutMs = -1;
    if (_pendingMove) timeoutMs = movePairingWaitMs;
    if (_degraded) {
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(degradedDeadline - std::chrono::steady_clock::now());
        const int leftMs = static_cast<int>(std::max<int64_t>(0, left.count()));
        timeoutMs = timeoutMs < 0 ? leftMs : std::min(timeoutMs, leftMs);
    }
    pollfd fds[3] = {{_inotifyFd, POLLIN, 0}, {_stopFd, POLLIN, 0}, {_catchUpFd, POLLIN, 0}};
    // When the catch-up eventfd is missing only two entries are polled, and fds[2].revents keeps
    // its initial 0.
    const int ready = poll(fds, _catchUpFd >= 0 ? 3 : 2, timeoutMs);
    if (ready < 0) {
        if (errno == EINTR) return PassEnd::Continue;
        LOG_WARN(_logger, "poll failed: " << strerror(errno));
        return PassEnd::NotificationsLost;
    }
    // A stop is checked before catch-up and inotify data, so it wins even with events still
    // queued.
    if (fds[1].revents) {
        LOG_DEBUG(_logger, "Received stop event, aborting folder watcher thread");
        return PassEnd::Stopped;
    }
    // The inotify data is not read here because serveCatchUp reads the queue to its end itself.
    if (fds[2].revents) return serveCatchUp();
    // A timeout: either the 20 ms pairing wait ran out, so the pending move-from becomes a Delete,
    // or the degraded deadline passed.
    if (ready == 0) {
        flushPendingMove();
        if (_degraded && std::chrono::steady_clock::now() >= degradedDeadline) return PassEnd::NotificationsLost;
        return PassEnd::Continue;
    }
    bool empty = false;
    // One read per wake; `empty` is not needed here because poll signals the next batch.
    return readEvents(empty);
}

// Every event queued before the request is in the queue by now: it is read to the end and handed on.
FolderWatcher_linux::PassEnd FolderWatcher_linux::serveCatchUp() {
    uint64_t drained = 0;
    (void)!read(_catchUpFd, &drained, sizeof(drained));
    // Read after the drain. A ticket asked before this point is included, and one asked later
    // writes the eventfd again and is served on the next wake.
    const uint64_t covering = _catchUp.asked();
    // Without a watch on every directory some changes reach no queue: the walk of the next pass serves it.
    if (_degraded) return PassEnd::Continue;
    // Reads until the queue answers EAGAIN, so it has been emptied at least once after the
    // request.
    for (bool empty = false; !empty;) {
        if (const PassEnd end = readEvents(empty); end != PassEnd::Continue) return end;
    }
    // The second half of a rename is queued with the first: a half still alone was moved out of the tree.
    flushPendingMove();
    caughtUpTo(covering);
    return PassEnd::Continue;
}

void FolderWatcher_linux::caughtUpTo(uint64_t covering) {
    // A coverage already served does not call the host again, for example when a new pass starts
    // with no new tickets.
    if (_catchUp.caughtUp(covering)) return;
    _catchUp.done(covering);
    _host->caughtUp();
}

FolderWatcher_linux::PassEnd FolderWatcher_linux::readEvents(bool &empty) {
    // Allocated once per thread instead of 256 KiB on the stack per call, and aligned so events
    // can be read in place.
    alignas(inotify_event) static thread_local char buffer[readBufferSize];
    const ssize_t length = read(_inotifyFd, buffer, sizeof(buffer));
    if (length < 0) {
        // Only EAGAIN means the queue is empty; EINTR continues without setting `empty`.
        empty = errno == EAGAIN;
        if (errno == EAGAIN || errno == EINTR) return PassEnd::Continue;
        LOG_WARN(_logger, "read of inotify events failed: " << strerror(errno));
        return PassEnd::NotificationsLost;
    }
    // The Edit merging in report only spans one batch. Three IN_MODIFY events for one file in one
    // read give one Edit, and the same file in the next read gives another.
    _lastReported = {};
    for (ssize_t offset = 0; offset < length;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
        // Each record is the header plus `len` bytes of padded name, so the offset moves to the
        // next record.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (const auto end = handleEvent(*event)) return *end;
        // Checked after each event so that a long batch does not delay a stop; the rest of the
        // batch is not handled.
        if (stopAsked()) return PassEnd::Stopped;
    }
    return PassEnd::Continue;
}

std::optional<FolderWatcher_linux::PassEnd> FolderWatcher_linux::handleEvent(const inotify_event &event) {
    // An overflow event carries descriptor -1, so it is checked before the lookup.
    if (event.mask & IN_Q_OVERFLOW) {
        LOG_DEBUG(_logger, "The buffer for changes overflowed! Fallback to static sync");
        return PassEnd::NotificationsLost;
    }
    const auto watched = _watches.find(event.wd);
    if (watched == _watches.end()) return std::nullopt; // a watch removed since the event was queued
    const bool isRoot = event.wd == _rootWd;
    if (event.mask & IN_UNMOUNT) {
        if (isRoot) return folderGone(ExitCause::SyncDirDiskMissing);
        // The kernel drops the watches of an unmounted filesystem, so only the bookkeeping below
        // this directory is removed.
        removeWatchTree(event.wd, false);
        return std::nullopt;
    }
    if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (isRoot) return folderGone(Utility::exitCauseFromInaccessibleSyncDirectory(_folder));
        // A subdirectory: its parent reports the change itself.
        if (event.mask & IN_IGNORED) removeWatchTree(event.wd, false);
        return std::nullopt;
    }
    if (event.len == 0 || event.name[0] == '\0') return std::nullopt; // the directory's own attributes

    const std::string name(event.name);
    const bool isDir = event.mask & IN_ISDIR;
    // A pending move-from is decided by the next event. Only an IN_MOVED_TO with the same cookie
    // pairs with it; any other event first flushes it as a Delete, so the order of reports is
    // kept.
    if (_pendingMove && !((event.mask & IN_MOVED_TO) && event.cookie == _pendingMove->cookie)) flushPendingMove();

    // Computed before this event changes any bookkeeping, from the parent's current place in the
    // tree.
    const SyncPath path = pathOf(event.wd) / name;
    if (event.mask & IN_MOVED_FROM) {
        // Held back, not reported: a second move-from flushes the first one through the check
        // above.
        _pendingMove = PendingMove{event.cookie, event.wd, name, isDir};
    } else if (event.mask & IN_MOVED_TO) {
        // The old directory's watch is found by its former parent and name. Without a preceding
        // move-from, the item came from outside the tree and is reported as a Create.
        const int movedWd = _pendingMove && isDir ? childWatch(_pendingMove->wd, _pendingMove->name) : -1;
        const bool paired = _pendingMove.has_value();
        _pendingMove.reset();
        if (movedWd >= 0) {
            // The watches moved with the directory: only the bookkeeping follows.
            WatchedDir &moved = _watches[movedWd];
            _watches[moved.parentWd].children.erase(moved.name);
            moved.parentWd = event.wd;
            moved.name = name;
            _watches[event.wd].children[name] = movedWd;
        } else if (isDir && !addWatchTree(path, event.wd, name)) {
            noWatchesLeft();
        }
        // A move is reported once, at its new path only.
        report(path, paired ? OperationType::Move : OperationType::Create);
    } else if (event.mask & IN_CREATE) {
        // The new directory's watches are set before its Create is reported.
        if (isDir && !addWatchTree(path, event.wd, name)) noWatchesLeft();
        report(path, OperationType::Create);
    } else if (event.mask & IN_DELETE) {
        report(path, OperationType::Delete);
    } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
        report(path, OperationType::Edit);
    }
    return std::nullopt;
}

// Returns an optional so that handleEvent can pass it on directly; watchChanges dereferences it.
std::optional<FolderWatcher_linux::PassEnd> FolderWatcher_linux::folderGone(ExitCause cause) {
    LOGW_WARN(_logger, "The synchronized folder is no longer watchable: " << formatSyncPath(_folder));
    setExitInfo({ExitCode::SystemError, cause});
    return PassEnd::FolderGone;
}

void FolderWatcher_linux::flushPendingMove() {
    if (!_pendingMove) return;
    const PendingMove moved = *_pendingMove;
    _pendingMove.reset();
    // Moved out of the tree: its watches would report from outside.
    if (moved.isDir) {
        // The directory still exists outside the tree, so its watches must also be removed from
        // the kernel.
        if (const int wd = childWatch(moved.wd, moved.name); wd >= 0) removeWatchTree(wd, true);
    }
    // The parent stays in _watches, so its path is still known after the subtree is removed.
    report(pathOf(moved.wd) / moved.name, OperationType::Delete);
}

void FolderWatcher_linux::report(const SyncPath &path, OperationType operation) {
    // A write reports many modifications in a row; one look at the file is enough.
    if (operation == OperationType::Edit && _lastReported.second == operation && _lastReported.first == path) return;
    _lastReported = {path, operation};
    // Each event goes to the host alone, in the order read; a failing result is only logged and
    // the pass goes on.
    const ExitInfo result = _host->changesDetected({{path, operation}});
    if (!result) {
        LOGW_WARN(_logger, "Error in LocalFileSystemObserverWorker::changesDetected for " << formatSyncPath(path) << " "
                                                                                          << std::string(result));
    }
}

// Depth-first with an explicit stack, so deep trees need no recursion. It stops at the first
// ENOSPC and leaves the rest unwatched.
bool FolderWatcher_linux::addWatchTree(const SyncPath &path, int parentWd, const std::string &name) {
    struct Pending {
            SyncPath path;
            int parentWd;
            std::string name;
    };
    std::vector<Pending> stack{{path, parentWd, name}};
    bool first = true;
    while (!stack.empty()) {
        Pending dir = std::move(stack.back());
        stack.pop_back();
        // The root entry reuses the root watch; any other entry gets its descriptor from addWatch.
        int wd = dir.parentWd < 0 ? _rootWd : -1;
        // False only for the first entry when it is the root, which skips lstat and addWatch but
        // still lists its children.
        if (!first || dir.parentWd >= 0) {
            struct stat st {};
            // Not managed: links to directories and other devices.
            if (lstat(dir.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != _rootDevice) continue;
            if (const int error = addWatch(dir.path, dir.parentWd, dir.name, wd)) {
                if (error == ENOSPC) return false;
                // Gone or closed meanwhile: the walk of the observer reports what it cannot read.
                LOGW_DEBUG(_logger, "Failed to watch " << formatSyncPath(dir.path) << " - error:" << strerror(error));
                continue;
            }
        }
        first = false;
        DIR *listing = opendir(dir.path.c_str());
        if (!listing) continue;
        while (const dirent *entry = readdir(listing)) {
            const char *childName = entry->d_name;
            if (childName[0] == '.' && (childName[1] == '\0' || (childName[1] == '.' && childName[2] == '\0'))) continue;
            // DT_UNKNOWN is kept because not every filesystem fills d_type; the lstat after
            // popping decides.
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
            stack.push_back({dir.path / childName, wd, childName});
        }
        closedir(listing);
    }
    return true;
}

int FolderWatcher_linux::addWatch(const SyncPath &path, int parentWd, const std::string &name, int &wd) {
    // inotify returns the existing descriptor for an inode it already watches, so `wd` may already
    // be in _watches; it is then moved under its new parent and name.
    wd = inotify_add_watch(_inotifyFd, path.c_str(), watchMask);
    if (wd < 0) return errno;
    if (const auto known = _watches.find(wd); known != _watches.end() && known->second.parentWd >= 0) {
        // The same directory seen again under another name: one place only.
        _watches[known->second.parentWd].children.erase(known->second.name);
    }
    WatchedDir &watched = _watches[wd];
    watched.parentWd = parentWd;
    watched.name = name;
    // The root is added with parent -1 and has no parent entry.
    if (parentWd >= 0) _watches[parentWd].children[name] = wd;
    return 0;
}

// Unlinks the top from its parent, then erases the subtree depth-first. removeFromKernel is false
// when the kernel has already dropped the watches, as after IN_IGNORED or an unmount.
void FolderWatcher_linux::removeWatchTree(int wd, bool removeFromKernel) {
    const auto top = _watches.find(wd);
    if (top == _watches.end()) return;
    if (top->second.parentWd >= 0) {
        if (const auto parent = _watches.find(top->second.parentWd); parent != _watches.end()) {
            parent->second.children.erase(top->second.name);
        }
    }
    std::vector<int> stack{wd};
    while (!stack.empty()) {
        const int current = stack.back();
        stack.pop_back();
        const auto found = _watches.find(current);
        if (found == _watches.end()) continue;
        // Children are pushed before the entry is erased, while its iterator is still valid.
        for (const auto &[childName, childWd] : found->second.children) stack.push_back(childWd);
        if (removeFromKernel) (void)inotify_rm_watch(_inotifyFd, current);
        _watches.erase(found);
    }
}

int FolderWatcher_linux::childWatch(int parentWd, const std::string &name) const {
    const auto parent = _watches.find(parentWd);
    // -1 when the parent or the name is unknown.
    if (parent == _watches.end()) return -1;
    const auto child = parent->second.children.find(name);
    return child == parent->second.children.end() ? -1 : child->second;
}

// Collects names up the parent chain. The top watch's name is the absolute folder path, so the
// result is absolute: for a root "/sync" with child a holding b, [b, a, /sync] reversed gives
// /sync/a/b. An unknown descriptor gives an empty path.
SyncPath FolderWatcher_linux::pathOf(int wd) const {
    std::vector<const std::string *> names;
    for (auto found = _watches.find(wd); found != _watches.end(); found = _watches.find(found->second.parentWd)) {
        names.push_back(&found->second.name);
        if (found->second.parentWd < 0) break;
    }
    SyncPath path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) path /= **name;
    return path;
}

void FolderWatcher_linux::noWatchesLeft() {
    // _degraded is reset by each pass, so the host is told at most once per pass.
    if (_degraded) return;
    _degraded = true;
    LOG_WARN(_logger, "No inotify watches left: the folder is walked every " << _degradedWalkInterval.count() << " ms instead");
    _host->watcherDegraded({ExitCode::SystemError, ExitCause::NotEnoughINotifyWatches});
}

void FolderWatcher_linux::closePass() {
    // Closing the descriptor removes all its watches in the kernel, so only the map is cleared; a
    // pending move is dropped without a report.
    if (_inotifyFd >= 0) close(_inotifyFd);
    _inotifyFd = -1;
    _rootWd = -1;
    _watches.clear();
    _pendingMove.reset();
    LOG_DEBUG(_logger, "Watching changes stopped");
}

} // namespace ZYN
