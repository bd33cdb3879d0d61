#pragma once

#include "filesettling.h"
#include "uploadjobreplyhandler.h"

#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

#include <memory>
#include <optional>

namespace ZYN {

class Vfs;

// Sends one local item of a sync (at most 100 MiB) to the service in a single request: POST .../upload with
// the target, size, times and XXH3 checksum of the body in the query. A file's bytes are hashed and sent
// straight from the file in pieces, never held whole; a link is sent as its target. A new file or an
// overwrite of a remote one; the reply names the remote file and the times the service kept, which are
// applied to the local item.
// A file that is still being written is not sent in pieces: the job first waits until it has been quiet for a
// while (FileSettling, capped so that a file written for minutes still goes now and then), and a file that changes
// while it is read is not sent: the job waits and reads it again. The times sent are those of the bytes read.
// Ownership: held by the executor, run once by the sync job manager on a pool thread (5 trials, 60 s
// time-out; each trial checks, reads and hashes the item again). Abort (any thread) closes the connection and
// ends a wait within a tenth of a second.
// The destructor, on the thread that releases the job last, sets the item's virtual-files state unless the
// job was aborted. No lock of its own.
class UploadJob : public AbstractTokenNetworkJob {
    public:
        // A new file named `filename` in `remoteParentDirId`.
        UploadJob(std::shared_ptr<Vfs> vfs, int driveDbId, const SyncPath &filepath, const SyncName &filename,
                  const NodeId &remoteParentDirId, int64_t creationTime, int64_t modtime);
        // An overwrite of the remote file `fileId`; the creation time is the local item's.
        UploadJob(std::shared_ptr<Vfs> vfs, int driveDbId, const SyncPath &filepath, const NodeId &fileId, int64_t modtime);
        ~UploadJob() override;

        [[nodiscard]] ExitInfo canRun() override;

        // From the reply; empty or 0 until then.
        const NodeId &nodeId() const { return _uploaded.nodeId; }
        int64_t creationTime() const { return _uploaded.creationTime; }
        int64_t modtime() const { return _uploaded.modtime; }
        int64_t size() const { return _uploaded.size; }

    protected:
        // The exchange with its trials; the file is closed when it ends, the job may be kept long after.
        [[nodiscard]] ExitInfo runJob() override;
        [[nodiscard]] ExitInfo handleResponse(std::istream &is) override;
        std::string getSpecificUrl() override;
        void setQueryParameters(Poco::URI &uri) override;
        [[nodiscard]] ExitInfo setData() override;
        std::string getContentType() override;

    private:
        // Whether the item goes up as a link (its target in place of its bytes).
        bool isLink() const;
        [[nodiscard]] ExitInfo readFile();
        [[nodiscard]] ExitInfo readLink();
        uint64_t bodyLength() const;
        // Waits until the file may go (a link or an item of another kind goes at once); OperationCanceled on abort.
        [[nodiscard]] ExitInfo waitUntilWhole();
        // Whether the file changed since that look (and before the cap): it then goes later, once quiet again.
        [[nodiscard]] bool changedSince(const std::optional<FileSettling::Look> &before);

        SyncPath _filePath;
        SyncName _filename;
        NodeId _fileId;
        NodeId _remoteParentDirId;
        std::string _contentHash;
        int64_t _creationTime = 0;
        int64_t _modtime = 0;
        UploadedFile _uploaded;
        LinkType _linkType = LinkType::None;
        SyncPath _linkTarget;
        NodeType _targetType = NodeType::File;
        std::shared_ptr<Vfs> _vfs;
        std::optional<FileSettling> _settling; // from the first look at the file on
        FileSettling::Look _firstLook;
        std::optional<FileSettling::Look> _readLook; // the file as its bytes were read for the body
        bool _changedWhileRead = false;
};

} // namespace ZYN
