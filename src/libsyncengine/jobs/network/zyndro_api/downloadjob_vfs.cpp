// The download job's dealings with the sync's Vfs: preparation, fetch reports, end of a hydration and
// the finalisation in the destructor.
#include "downloadjob.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libcommonserver/vfs/vfs.h"

namespace ZYN {

namespace {

// Minimum gap between two progress reports. With a steady stream of chunks over 10 seconds,
// reportFetch passes about ten reports to the Vfs, plus the final one.
constexpr auto fetchReportInterval = std::chrono::milliseconds(1000);

} // namespace

// Reads the current hydration state, then writes the local item's times, inode and the expected
// size into the placeholder, then forces a new status. Each step runs only if the one before it
// succeeded, so a failure leaves the later Vfs calls undone.
ExitInfo DownloadJob::prepareHydration() {
    VfsStatus vfsStatus;
    (void)_vfs->status(_localPath, vfsStatus); // a failure leaves the item not hydrated
    _isHydrated = vfsStatus.isHydrated;

    FileStat fileStat;
    // A failed stat stops preparation before any Vfs metadata is written.
    if (const ExitInfo stat = statLocalItem(fileStat, ExitInfo(ExitCode::SystemError, ExitCause::NotFound)); !stat) return stat;
    if (const ExitInfo updated = _vfs->updateMetadata(_localPath, fileStat.creationTime, fileStat.modtime, _expectedSize,
                                                      std::to_string(fileStat.inode));
        !updated) {
        LOG_WARN(_logger, "Update metadata failed " << toString(updated) << " " << formatSyncPath(_localPath));
        return updated;
    }
    const VfsStatus syncing{false, false, true, 0};
    if (const ExitInfo forced = _vfs->forceStatus(_localPath, syncing); !forced) {
        LOG_WARN(_logger, "Error in vfsForceStatus: " << formatSyncPath(_localPath) << ": " << toString(forced));
        return forced;
    }
    return ExitInfo(ExitCode::Ok);
}

// Returns whether the transfer should go on. If the call is not complete and comes within the
// interval, it returns true without reporting. For example, a call 400 ms after the last report
// returns true at once. A complete call always reports and then returns false, even on success; an
// error or a cancel also returns false.
bool DownloadJob::reportFetch(TransferFlags &flags, bool complete) {
    const auto now = std::chrono::steady_clock::now();
    // The check uses <=, so a call exactly 1000 ms after the last report is still skipped.
    if (!complete && now - _lastFetchReport <= fetchReportInterval) return true;
    if (const ExitInfo reported =
                _vfs->updateFetchStatus(_tmpPath, _localPath, getProgress(), flags.fetchCanceled, flags.fetchFinished);
        !reported) {
        LOG_WARN(_logger, "Error in vfsUpdateFetchStatus: " << formatSyncPath(_localPath));
        // Setting fetchError lets the caller tell a failed report from a cancel, since both return
        // false.
        flags.fetchError = true;
        return false;
    }
    if (flags.fetchCanceled) {
        LOG_WARN(_logger, "Update fetch status canceled: " << formatSyncPath(_localPath));
        return false;
    }
    // The timestamp moves only after a report that succeeded and was not cancelled.
    _lastFetchReport = now;
    return !complete;
}

// Skips the extra report when an earlier report already marked the fetch finished. Otherwise it
// sends one last report and succeeds only if that report works, is not cancelled and leaves
// fetchFinished set.
bool DownloadJob::endHydration(TransferFlags &flags) {
    if (flags.fetchFinished) return true;
    if (const ExitInfo reported =
                _vfs->updateFetchStatus(_tmpPath, _localPath, getProgress(), flags.fetchCanceled, flags.fetchFinished);
        !reported) {
        LOG_WARN(_logger, "Error in vfsUpdateFetchStatus: " << formatSyncPath(_localPath) << " : " << toString(reported));
        return false;
    }
    if (flags.fetchCanceled) {
        LOG_WARN(_logger, "Update fetch status canceled: " << formatSyncPath(_localPath));
        return false;
    }
    // A report that succeeded but left fetchFinished unset still counts as an unfinished
    // hydration.
    if (!flags.fetchFinished) {
        LOG_WARN(_logger, "Update fetch status not terminated: " << formatSyncPath(_localPath));
        return false;
    }
    return true;
}

void DownloadJob::finalizeVfs() {
    // No Vfs, or a failed download that was creating the item, leaves the placeholder untouched.
    if (!_vfs || (_isCreate && _downloadFailed)) return;
    const bool succeeded = exitInfo().code() == ExitCode::Ok;
    // The item is pinned local only when the download did not fail and the job's exit code is Ok.
    // If the bytes arrived but the exit code is not Ok, the item becomes OnlineOnly.
    const PinState pinState = !_downloadFailed && succeeded ? PinState::AlwaysLocal : PinState::OnlineOnly;
    if (const ExitInfo pinned = _vfs->setPinState(_localPath, pinState); !pinned)
        LOG_WARN(_logger, "Error in vfsSetPinState: " << formatSyncPath(_localPath) << ": " << toString(pinned));
    const VfsStatus status{false, !_downloadFailed && succeeded, false, 0};
    if (const ExitInfo forced = _vfs->forceStatus(_localPath, status); !forced)
        LOG_WARN(_logger, "Error in vfsForceStatus: " << formatSyncPath(_localPath) << ": " << toString(forced));
    // Hydration is cancelled only after the pin state and status are set; errors earlier in this
    // function are only logged.
    if (_downloadFailed) _vfs->cancelHydrate(_localPath);
}

} // namespace ZYN
