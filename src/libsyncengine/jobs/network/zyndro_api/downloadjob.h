#pragma once

#include "downloadtmpfile.h"

#include "libcommonserver/io/iohelper.h"
#include "libsyncengine/jobs/freespacegauge.h"
#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <string>

namespace ZYN {

class Vfs;

// Downloads one remote file of a drive into the local item at an absolute path below a sync root.
// The body is streamed in chunks into a temporary file of the cache directory, checked against the
// announced length and then renamed (or, across devices and for edits, copied) onto the local path;
// a reply that names a link kind becomes that link. Dates are applied (modification time only, see
// FileDates) and the item is read back.
// Ownership: held by shared pointers; the sync job manager runs it on a pool thread (or a caller runs it
// synchronously). The Vfs calls come from that thread, and the finalisation from the destructor, on the
// thread that releases the job last. Abort (any thread) stops the transfer within one read; the job then
// ends with OperationCanceled and its temporary file is removed. No lock of its own.
// Nothing is ever written outside the sync root: the local path must lie below it, no folder between the
// root and the item may be a link, and an existing link at the local path is replaced, never followed.
// A creation never replaces an item that appeared at the local path meanwhile: it fails with FileExists.
class DownloadJob : public AbstractTokenNetworkJob {
    public:
        static constexpr int64_t bufferSize = 4'096'000;
        // A download above this size counts against the sync job manager's limit of big downloads.
        static constexpr int64_t bigDownloadSize = 104'857'600;
        // Free bytes of the volume holding a folder, -1 when unknown.
        using FreeSpaceFunction = FreeSpaceGauge::Measure;

        // A remote creation or edit: dates applied.
        DownloadJob(std::shared_ptr<Vfs> vfs, int driveDbId, const NodeId &remoteFileId, const SyncPath &localPath,
                    int64_t expectedSize, int64_t creationTime, int64_t modificationTime, bool isCreate,
                    const SyncPath &syncRoot);
        // An on-demand download of an existing item: dates not applied.
        DownloadJob(std::shared_ptr<Vfs> vfs, int driveDbId, const NodeId &remoteFileId, const SyncPath &localPath,
                    int64_t expectedSize, const SyncPath &syncRoot);
        ~DownloadJob() override;

        [[nodiscard]] ExitInfo canRun() override;
        bool isBigDownload() const override { return _expectedSize > bigDownloadSize; }

        int64_t expectedSize() const { return _expectedSize; }
        // Meaningful after a success only.
        const NodeId &localNodeId() const { return _localNodeId; }
        int64_t creationTimeOut() const { return _creationTimeOut; }
        int64_t modificationTimeOut() const { return _modificationTimeOut; }
        int64_t sizeOut() const { return _sizeOut; }

        // Whether the volumes of both files' folders keep the reserve of free space plus `neededPlace` bytes (equal is
        // enough): from the shared estimate, or, after a failed write, from a fresh measure.
        enum class SpaceReading { Estimate, Fresh };
        [[nodiscard]] static bool hasEnoughPlace(const SyncPath &tmpPath, const SyncPath &destPath, int64_t neededPlace,
                                                 log4cplus::Logger logger, SpaceReading reading = SpaceReading::Estimate);
        // The free space of the volumes downloads write to, shared by every download and the executor's check.
        static FreeSpaceGauge &freeSpaceGauge();
        // Tests measure free space their own way; an empty function restores the default.
        static void setFreeSpaceFunction(FreeSpaceFunction function);
        // Removes the temporary files that downloads of the sync whose folder is `syncRoot` left in the cache folder
        // when their process was killed; returns how many went. Files a running process may own stay.
        static int removeLeftoverTmpFiles(const SyncPath &syncRoot);

    protected:
        [[nodiscard]] ExitInfo runJob() override;
        [[nodiscard]] ExitInfo handleResponse(std::istream &is) override;
        std::string getSpecificUrl() override;
        [[nodiscard]] ExitInfo setData() override { return ExitInfo(ExitCode::Ok); }

    private:
        // How a transfer into the temporary file ended; all clear means complete.
        struct TransferFlags {
                bool readError = false;     // the body was invalid, broken or of another length than announced
                bool writeError = false;    // no space, or the temporary file could not be written
                bool fetchCanceled = false; // the Vfs cancelled the hydration
                bool fetchFinished = false; // the Vfs completed the hydration
                bool fetchError = false;    // a report to the Vfs failed
        };

        [[nodiscard]] ExitInfo createTmpFile(std::istream &is, TransferFlags &flags);
        [[nodiscard]] ExitInfo openTmpFile(std::ofstream &file);
        void transfer(std::istream &is, std::ofstream &file, int64_t contentLength, TransferFlags &flags);
        // `renamed`: the temporary file itself became the local item (its dates went with it).
        [[nodiscard]] ExitInfo moveTmpFile(bool &renamed);
        [[nodiscard]] ExitInfo placeFailure(IoError ioError);
        [[nodiscard]] bool removeTmpFile();
        [[nodiscard]] ExitInfo createLink(const std::string &mimeType, const std::string &linkData);
        [[nodiscard]] ExitInfo createHardLink(const SyncPath &target, const SyncPath &linkPath);
        [[nodiscard]] ExitInfo linkNotPlaceable();
        // Renames a link made beside the local path onto it.
        [[nodiscard]] ExitInfo placeLink(const SyncPath &temporary);
        [[nodiscard]] ExitInfo unfinishedTransferOutcome(const TransferFlags &flags, int64_t contentLength);
        [[nodiscard]] ExitInfo applyDatesAndReadBack(bool isLink, bool datesInPlace = false);
        // The local item's status; `whenGone` when there is none.
        [[nodiscard]] ExitInfo statLocalItem(FileStat &fileStat, const ExitInfo &whenGone) const;
        // The path is below the sync root and no folder between them is a link.
        [[nodiscard]] ExitInfo checkInSyncRoot(const SyncPath &path) const;
        // Copies the temporary file onto the local path without following a link there.
        [[nodiscard]] IoError copyIntoPlace() const;

        // Dealings with the Vfs of the sync.
        [[nodiscard]] ExitInfo prepareHydration();
        // False ends the transfer loop.
        bool reportFetch(TransferFlags &flags, bool complete);
        [[nodiscard]] bool endHydration(TransferFlags &flags);
        void finalizeVfs();

        NodeId _remoteFileId;
        SyncPath _localPath;
        SyncPath _syncRoot;
        SyncPath _tmpPath;
        DownloadTmpFile _tmpFile; // holds the lock of the file at _tmpPath while it is ours
        int64_t _expectedSize = 0;
        int64_t _creationTime = 0;
        int64_t _modificationTime = 0;
        bool _isCreate = false;
        bool _ignoreDateTime = false;
        bool _downloadFailed = false;
        NodeId _localNodeId;
        int64_t _creationTimeOut = 0;
        int64_t _modificationTimeOut = 0;
        int64_t _sizeOut = -1;
        std::shared_ptr<Vfs> _vfs;
        bool _isHydrated = true;
        std::chrono::steady_clock::time_point _lastFetchReport;
};

} // namespace ZYN
