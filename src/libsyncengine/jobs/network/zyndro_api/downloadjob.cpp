/*
 * Runs one download of a remote file into a path below the sync root. canRun and runJob check the
 * destination, and for an edit with a Vfs, runJob prepares hydration. handleResponse either turns
 * a link-typed reply into a link, or streams the body through transfer into a temporary file in
 * the cache directory, checks its length, and then moves it into place or ends the Vfs hydration.
 * Dates are applied unless the rename already carried them, and the local item is stat'ed to fill
 * the output fields. One process-wide FreeSpaceGauge serves every download, and the destructor
 * removes any remaining temporary file and finalises the Vfs.
 */
#include "downloadjob.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/filedates.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libcommonserver/vfs/vfs.h"

#include <Poco/String.h>

#include <thread>
#include <vector>

namespace ZYN {

namespace {

using namespace std::chrono_literals;

// An empty read before the end is retried up to 100 times, 100 ms apart, so a stream that delivers
// nothing fails after about ten seconds.
constexpr int maxEmptyReads = 100;
// An end of stream before the announced length is retried up to 10 times. Both limits share one
// counter, which any read that brings data resets to 0.
constexpr int maxEarlyEnds = 10;
constexpr auto readRetryPause = 100ms;

// These are the only MIME types that make handleResponse build a link; any other type, or a
// missing Content-Type, is written as a file.
bool isLinkMimeType(const std::string &mimeType) {
    return mimeType == "inode/symlink" || mimeType == "inode/folder-symlink" || mimeType == "inode/hardlink" ||
           mimeType == "inode/junction";
}

} // namespace

// _trials = 5 lets the base retry the request; unfinishedTransferOutcome, placeFailure and
// placeLink set it to 0 when another attempt cannot succeed.
DownloadJob::DownloadJob(std::shared_ptr<Vfs> vfs, int driveDbId, const NodeId &remoteFileId, const SyncPath &localPath,
                         int64_t expectedSize, int64_t creationTime, int64_t modificationTime, bool isCreate,
                         const SyncPath &syncRoot) :
    AbstractTokenNetworkJob(ApiType::Drive, 0, 0, driveDbId, 0, false),
    _remoteFileId(remoteFileId),
    _localPath(localPath),
    _syncRoot(syncRoot),
    _expectedSize(expectedSize),
    _creationTime(creationTime),
    _modificationTime(modificationTime),
    _isCreate(isCreate),
    _vfs(std::move(vfs)) {
    _httpMethod = "GET";
    _customTimeout = 60;
    _trials = 5;
    setAffectedFilePath(localPath);
}

// Dates are 0/0 and isCreate is false. _ignoreDateTime then skips every date write, but the item
// is still read back.
DownloadJob::DownloadJob(std::shared_ptr<Vfs> vfs, int driveDbId, const NodeId &remoteFileId, const SyncPath &localPath,
                         int64_t expectedSize, const SyncPath &syncRoot) :
    DownloadJob(std::move(vfs), driveDbId, remoteFileId, localPath, expectedSize, 0, 0, false, syncRoot) {
    _ignoreDateTime = true;
}

DownloadJob::~DownloadJob() {
    // After a successful rename, moveTmpFile has cleared _tmpPath, so removeTmpFile has nothing to
    // do and returns true.
    if (!removeTmpFile() && !_isCreate) LOG_WARN(_logger, "Failed to remove tmp file: " << formatSyncPath(_tmpPath));
    finalizeVfs();
}

FreeSpaceGauge &DownloadJob::freeSpaceGauge() {
    // A function-local static is built once on first use and shared by every DownloadJob in the
    // process.
    static FreeSpaceGauge gauge(&Utility::getFreeDiskSpace);
    return gauge;
}

void DownloadJob::setFreeSpaceFunction(FreeSpaceFunction function) {
    // An empty function falls back to Utility::getFreeDiskSpace, so the gauge never holds an empty
    // measure.
    freeSpaceGauge().setMeasure(function ? std::move(function) : FreeSpaceFunction(&Utility::getFreeDiskSpace));
}

int DownloadJob::removeLeftoverTmpFiles(const SyncPath &syncRoot) {
    SyncPath cacheDirectory;
    if (!IoHelper::cacheDirectoryPath(cacheDirectory)) return 0; // no cache folder: no download could leave anything
    return DownloadTmpFile::removeLeftovers(cacheDirectory, syncRoot);
}

ExitInfo DownloadJob::canRun() {
    if (bypassCheck()) return ExitInfo(ExitCode::Ok);
    // A path outside the sync root, or one reached through a linked folder, fails before any
    // request is made.
    if (const ExitInfo inRoot = checkInSyncRoot(_localPath); !inRoot) return inRoot;
    bool exists = false;
    IoError ioError = IoError::Success;
    if (!IoHelper::checkIfPathExists(_localPath, exists, ioError)) {
        LOG_WARN(_logger, "Error in IoHelper::checkIfPathExists: " << formatIoError(_localPath, ioError));
        return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    }
    // Only a creation is blocked by an existing item; an edit or on-demand download expects one at
    // the path.
    if (!_isCreate || !exists) return ExitInfo(ExitCode::Ok);
    LOG_DEBUG(_logger, "Item with " << formatSyncPath(_localPath) << " already exists. Aborting current sync and restarting.");
    return ExitInfo(ExitCode::DataError, ExitCause::FileExists);
}

ExitInfo DownloadJob::runJob() {
    if (!_isCreate && _vfs) {
        // The Vfs hears of items of its sync only.
        if (const ExitInfo inRoot = checkInSyncRoot(_localPath); !inRoot) return inRoot;
        // Only for an item that already exists locally. When _isHydrated is false afterwards,
        // transfer reports progress to the Vfs and handleResponse ends the hydration instead of
        // moving the file.
        if (const ExitInfo prepared = prepareHydration(); !prepared) return prepared;
    }
    return AbstractTokenNetworkJob::runJob();
}

std::string DownloadJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/files/" + _remoteFileId + "/download";
}

ExitInfo DownloadJob::handleResponse(std::istream &is) {
    std::string mimeType;
    // For "text/plain; charset=utf-8" the MIME type becomes "text/plain"; a missing header leaves
    // it empty.
    if (const std::string contentType = _resHttp.get("Content-Type", ""); !contentType.empty())
        mimeType = Poco::trim(contentType.substr(0, contentType.find(';')));

    if (isLinkMimeType(mimeType)) {
        std::string linkData;
        // The whole body of a link reply is read into memory and used as the link's data.
        getStringFromStream(is, linkData);
        LOG_DEBUG(_logger, "Create link: mimeType=" << mimeType);
        if (const ExitInfo linked = createLink(mimeType, linkData); !linked) {
            // A name taken meanwhile is told apart: the sync then looks at the item found there. A link that can never
            // be placed keeps its cause, so the item is set aside instead of tried again.
            if (linked.cause() == ExitCause::FileExists || linked.cause() == ExitCause::LinkNotPlaceable) return linked;
            return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
        }
        // isLink is passed on to setFileDates for the link.
        return applyDatesAndReadBack(true);
    }

    TransferFlags flags;
    if (const ExitInfo created = createTmpFile(is, flags); !created) {
        LOG_WARN(_logger, "Error in createTmpFile");
        return created;
    }
    // Any flag or an abort means the temporary file is incomplete. It is not placed, and the
    // outcome decides whether a retry makes sense.
    if (isAborted() || flags.readError || flags.writeError || flags.fetchCanceled || flags.fetchError) {
        _downloadFailed = true;
        return unfinishedTransferOutcome(flags, _resHttp.getContentLength64());
    }
    _downloadFailed = false;
    bool datesInPlace = false;
    if (_isHydrated) {
        // Dated before it is renamed into place, the file appears complete in one change: the local observer has
        // no second event of our own to look at, and a crash never leaves it with the download's date.
        const bool datesSet =
                !_ignoreDateTime && IoHelper::setFileDates(_tmpPath, _creationTime, _modificationTime, false) == IoError::Success;
        // datesSet is false when dates are ignored or could not be set on the temporary file;
        // renamed tells whether those dates travelled with it.
        bool renamed = false;
        if (const ExitInfo moved = moveTmpFile(renamed); !moved) {
            LOG_WARN(_logger, "Failed to replace file by tmp one: " << formatSyncPath(_tmpPath));
            _downloadFailed = true;
            // A folder that refuses writes says so; other failures are told apart below.
            if (moved.cause() == ExitCause::ReadOnlyFileSystem || moved.cause() == ExitCause::FolderNotWritable) return moved;
        }
        // A copy into place does not carry the dates, so applyDatesAndReadBack then sets them on
        // the local path.
        datesInPlace = datesSet && renamed;
    } else if (!endHydration(flags)) {
        _downloadFailed = true;
    }
    // A failed move with any other cause also lands here and is classified by the flags and a
    // fresh space reading.
    if (_downloadFailed) return unfinishedTransferOutcome(flags, _resHttp.getContentLength64());
    return applyDatesAndReadBack(false, datesInPlace);
}

ExitInfo DownloadJob::unfinishedTransferOutcome(const TransferFlags &flags, int64_t contentLength) {
    // An abort is checked first, so it wins over any flag it may have caused.
    if (isAborted()) return ExitInfo(ExitCode::OperationCanceled, ExitCause::OperationCanceled);
    if (flags.fetchCanceled) {
        // The user cancelled the hydration: another trial would only download it again.
        _trials = 0;
        return ExitInfo(ExitCode::OperationCanceled, ExitCause::OperationCanceled);
    }
    // A broken, invalid or short body is reported as a back-end error with InvalidSize.
    if (flags.readError) return ExitInfo(ExitCode::BackError, ExitCause::InvalidSize);
    // Example: with a length of 10 000 and 4 000 bytes received, 6 000 more must fit. An unknown
    // length asks for one buffer, 4 096 000 bytes.
    const int64_t needed = contentLength >= 0 ? std::max<int64_t>(0, contentLength - getProgress()) : bufferSize;
    // A fresh measure that still shows room, or cannot be read, means the write failed for another
    // reason, so the cause is an access error rather than disk space.
    if (hasEnoughPlace(_tmpPath, _localPath, needed, _logger, SpaceReading::Fresh))
        return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    return ExitInfo(ExitCode::SystemError, ExitCause::NotEnoughDiskSpace);
}

ExitInfo DownloadJob::applyDatesAndReadBack(bool isLink, bool datesInPlace) {
    if (!_ignoreDateTime && !datesInPlace) {
        switch (IoHelper::setFileDates(_localPath, _creationTime, _modificationTime, isLink)) {
            case IoError::AccessDenied:
            case IoError::NoSuchFileOrDirectory:
                LOG_INFO(_logger,
                         "Item does not exist anymore or access is denied. Restarting sync: " << formatSyncPath(_localPath));
                // The item vanished or became unreadable after it was placed; the sync restarts on
                // a new snapshot instead of retrying the download.
                return ExitInfo(ExitCode::DataError, ExitCause::InvalidSnapshot);
            case IoError::Unknown:
                LOG_WARN(_logger, "Error in IoHelper::setFileDates: " << formatSyncPath(_localPath));
                // An unknown error only logs and reports; the download still succeeds, and the
                // dates read back below show what was actually set.
                sentry::Handler::captureMessage(SentryLevel::Warning, "DownloadJob::handleResponse", "Unable to set file dates");
                break;
            default:
                break;
        }
    }

    FileStat fileStat;
    // A vanished item here is treated like the cases above, as an out-of-date snapshot.
    if (const ExitInfo stat = statLocalItem(fileStat, ExitInfo(ExitCode::DataError, ExitCause::InvalidSnapshot)); !stat)
        return stat;
    // The inode number, written in decimal, becomes the local node ID.
    _localNodeId = std::to_string(fileStat.inode);
    _creationTimeOut = fileStat.creationTime;
    _modificationTimeOut = fileStat.modtime;
    _sizeOut = fileStat.size;
    // A mismatch between the requested and read-back dates is only logged; the job succeeds and
    // callers get the read-back values.
    if (FileDates::datesChanged(_creationTime, _modificationTime, _creationTimeOut, _modificationTimeOut)) {
        LOG_INFO(_logger, "Impossible to set creation and/or modification time(s) on local file."
                                  << " Desired values: " << _creationTime << "/" << _modificationTime << " Set values: "
                                  << _creationTimeOut << "/" << _modificationTimeOut << " for " << formatSyncPath(_localPath));
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo DownloadJob::statLocalItem(FileStat &fileStat, const ExitInfo &whenGone) const {
    IoError ioError = IoError::Success;
    // Returns false only when the stat itself fails; absence and permission problems come back
    // through ioError with a true result.
    if (!IoHelper::getFileStat(_localPath, &fileStat, ioError)) {
        LOG_WARN(_logger, "Error in IoHelper::getFileStat: " << formatIoError(_localPath, ioError));
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    if (ioError == IoError::NoSuchFileOrDirectory) {
        LOG_WARN(_logger, "Item does not exist anymore: " << formatSyncPath(_localPath));
        return whenGone;
    }
    if (ioError == IoError::AccessDenied) {
        LOG_WARN(_logger, "Item misses search permission: " << formatSyncPath(_localPath));
        return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo DownloadJob::openTmpFile(std::ofstream &file) {
    SyncPath cacheDirectory;
    if (!IoHelper::cacheDirectoryPath(cacheDirectory)) {
        LOG_WARN(_logger, "Failed to get cache directory");
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    // A repeated trial starts from a fresh file.
    if (!removeTmpFile()) LOG_WARN(_logger, "Failed to remove tmp file: " << formatSyncPath(_tmpPath));
    IoError ioError = IoError::Success;
    // A failed create and a failed open both fall through to the space check below, which chooses
    // between NotEnoughDiskSpace and FileAccessError.
    if (_tmpFile.create(cacheDirectory, _syncRoot, ioError)) {
        _tmpPath = _tmpFile.path();
        file.open(_tmpPath, std::ios::binary | std::ios::out | std::ios::trunc);
        if (file.is_open()) return ExitInfo(ExitCode::Ok);
    }
    const bool enoughSpace = Utility::enoughSpace(cacheDirectory);
    LOG_WARN(_logger, "Failed to open tmp file in: " << formatIoError(cacheDirectory, ioError) << ". Reason: "
                                                     << (enoughSpace ? "file access error." : "not enough space."));
    return ExitInfo(ExitCode::SystemError, enoughSpace ? ExitCause::FileAccessError : ExitCause::NotEnoughDiskSpace);
}

ExitInfo DownloadJob::createTmpFile(std::istream &is, TransferFlags &flags) {
    // The flags are reset so a retried trial does not inherit the previous outcome.
    flags = TransferFlags();
    std::ofstream file;
    if (const ExitInfo opened = openTmpFile(file); !opened) return opened;

    const int64_t contentLength = _resHttp.getContentLength64();
    // Progress restarts at 0 for each trial and is measured against the announced length.
    setExpectedFinishProgress(contentLength);
    setProgress(0);
    if (contentLength >= 0) {
        // Room for the whole body is checked against the shared estimate, and only then is the
        // length promised to the gauge.
        if (hasEnoughPlace(_tmpPath, _localPath, contentLength, _logger)) {
            freeSpaceGauge().promise(contentLength);
        } else {
            // Lack of room counts as a write error: nothing is transferred, and
            // unfinishedTransferOutcome measures again.
            flags.writeError = true;
        }
    } else if (contentLength != Poco::Net::HTTPMessage::UNKNOWN_CONTENT_LENGTH) {
        LOG_WARN(_logger, "Request " << jobId() << ": invalid content length: " << contentLength);
        flags.readError = true;
    }
    if (!flags.readError && !flags.writeError) transfer(is, file, contentLength, flags);

    file.flush();
    // After a complete transfer the file on disk must hold exactly the announced length; any other
    // size means something else changed the file.
    if (contentLength >= 0 && !flags.readError && !flags.writeError && !flags.fetchError && !isAborted()) {
        std::error_code ec;
        const auto written = std::filesystem::file_size(_tmpPath, ec);
        if (ec || static_cast<int64_t>(written) != contentLength) {
            LOG_WARN(_logger, "Request " << jobId() << ": tmp file has been corrupted by another process");
            sentry::Handler::captureMessage(SentryLevel::Error, "DownloadJob::handleResponse", "Tmp file is corrupted");
            flags.writeError = true;
        }
    }
    file.close();
    // Closing writes any remaining buffered data; a failure there also spoils the download.
    if (file.fail()) {
        LOG_WARN(_logger, "Request " << jobId() << ": error after closing tmp file");
        flags.writeError = true;
    }
    // Ok only means the file was opened; the flags carry the outcome of the transfer.
    return ExitInfo(ExitCode::Ok);
}

// Streams the body into the file through one buffer, so memory stays flat whatever the size. A small file gets a
// buffer of its size (one byte more, so that the first read already meets the end), left uninitialised: a full
// buffer filled with zeros for each of many small files cost more than their transfer.
void DownloadJob::transfer(std::istream &is, std::ofstream &file, int64_t contentLength, TransferFlags &flags) {
    // A 10-byte body gets an 11-byte buffer, so the first read already sets eof. A body of 4 096
    // 000 bytes or more, or of unknown length, uses the full bufferSize.
    const std::streamsize capacity = contentLength >= 0 ? std::min(contentLength + 1, bufferSize) : bufferSize;
    const auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(capacity));
    int retries = 0;
    // Reset at each trial.
    _lastFetchReport = std::chrono::steady_clock::now();
    for (;;) {
        if (isAborted()) {
            LOG_DEBUG(_logger, "Request " << jobId() << ": aborted");
            return;
        }
        // At the end of the body, read returns short with eof set; gcount gives the number of
        // bytes that arrived.
        is.read(buffer.get(), capacity);
        if (is.bad()) {
            LOG_WARN(_logger, "Request " << jobId() << ": error after reading " << getProgress() << " bytes from input stream");
            flags.readError = true;
            return;
        }
        const std::streamsize count = is.gcount();
        // Progress is counted before the write, so the logs below include a chunk that then failed
        // to write.
        addProgress(count);
        if (count > 0) {
            file.write(buffer.get(), count);
            if (file.bad()) {
                LOG_WARN(_logger, "Request " << jobId() << ": error after writing " << getProgress() << " bytes to tmp file");
                flags.writeError = true;
                return;
            }
            // Each chunk is flushed so a write error shows on the chunk that caused it, and the
            // size on disk keeps up with the progress count.
            file.flush();
            if (file.bad()) {
                LOG_WARN(_logger, "Request " << jobId() << ": error after flushing " << getProgress() << " bytes to tmp file");
                flags.writeError = true;
                return;
            }
            retries = 0;
        }
        const bool atEnd = is.eof();
        // An empty read without eof is a stall, not the end.
        if (count == 0 && !atEnd) {
            if (retries >= maxEmptyReads) {
                LOG_WARN(_logger, "Request " << jobId() << ": empty buffer read after reading " << getProgress()
                                             << " bytes from input stream");
                flags.readError = true;
                return;
            }
            LOG_WARN(_logger, "Request " << jobId() << ": empty buffer read after reading " << getProgress()
                                         << " bytes from input stream, retrying");
            std::this_thread::sleep_for(readRetryPause);
            ++retries;
            continue;
        }
        // An eof before the announced length is read again in case the stream still delivers.
        if (atEnd && contentLength >= 0 && getProgress() != contentLength) {
            if (retries >= maxEarlyEnds) {
                LOG_WARN(_logger, "Request " << jobId() << ": eof after reading " << getProgress() << " bytes from input stream");
                flags.readError = true;
                return;
            }
            LOG_WARN(_logger,
                     "Request " << jobId() << ": eof after reading " << getProgress() << " bytes from input stream, retrying");
            std::this_thread::sleep_for(readRetryPause);
            ++retries;
            continue;
        }
        // Only while the Vfs is hydrating; a false reply ends the loop with the flags reportFetch
        // set.
        if (_vfs && !_isHydrated && !reportFetch(flags, atEnd)) return;
        // With an unknown length, eof is the only way the loop ends normally.
        if (atEnd) return;
    }
}

bool DownloadJob::hasEnoughPlace(const SyncPath &tmpPath, const SyncPath &destPath, int64_t neededPlace, log4cplus::Logger logger,
                                 SpaceReading reading) {
    const int64_t reserve = Utility::freeDiskSpaceLimit();
    FreeSpaceGauge &gauge = freeSpaceGauge();
    const auto freeBytes = [&](const SyncPath &folder) {
        switch (reading) {
            case SpaceReading::Estimate:
                // Estimate asks the shared gauge, passing the needed bytes and the reserve; Fresh
                // takes a new measurement.
                return gauge.freeBytes(folder, neededPlace, reserve);
            case SpaceReading::Fresh:
                return gauge.measuredFreeBytes(folder);
        }
        return int64_t{-1};
    };
    const int64_t tmpFree = freeBytes(tmpPath.parent_path());
    const int64_t destFree = freeBytes(destPath.parent_path());
    // The volume with less free space decides. On a tie the destination path is the one named in
    // the logs.
    const bool tmpSmaller = tmpFree < destFree;
    const int64_t available = tmpSmaller ? tmpFree : destFree;
    const SyncPath &path = tmpSmaller ? tmpPath : destPath;
    // Unknown free space (-1) does not block a download.
    if (available < 0) {
        LOG_WARN(logger, "Could not determine free space available at " << formatSyncPath(path));
        return true;
    }
    // Example: with a reserve of 1 000 and 500 needed, 1 500 free bytes pass and 1 499 fail.
    const int64_t required = reserve + neededPlace;
    if (available < required) {
        LOG_WARN(logger, "Not enough place at " << formatSyncPath(path) << ". Required free space: " << required
                                                << " bytes. Available free space: " << available
                                                << " bytes. Download cancelled.");
        return false;
    }
    return true;
}

bool DownloadJob::removeTmpFile() {
    if (_tmpPath.empty()) return true;
    IoError ioError = IoError::Success;
    // A file that is already missing counts as removed.
    if (!IoHelper::deleteItem(_tmpPath, ioError) && ioError != IoError::NoSuchFileOrDirectory) {
        LOG_WARN(_logger, "Failed to remove a downloaded temporary file: " << formatIoError(_tmpPath, ioError));
        return false;
    }
    // The path and _tmpFile are released only after the file is gone, so a failed removal keeps
    // both for a later attempt, such as the destructor's.
    _tmpPath.clear();
    _tmpFile.release();
    return true;
}

} // namespace ZYN
