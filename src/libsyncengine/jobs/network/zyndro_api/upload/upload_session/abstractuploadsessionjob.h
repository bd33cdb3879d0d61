#pragma once

#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

#include <string>

namespace ZYN {

// Base of the requests of an upload session (start, chunk, finish, cancel). The session type chooses the
// API: a drive session goes under the drive's prefix, a log session under the desktop area. Holds the
// session token, which never reaches the log whole, and the local file. Ownership, threads and abort are
// those of every API job; the session that builds the job runs it or queues it.
class AbstractUploadSessionJob : public AbstractTokenNetworkJob {
    public:
        const std::string &sessionToken() const { return _sessionToken; }
        const SyncPath &filePath() const { return _filePath; }

    protected:
        // Throws what the API job's constructor throws when the user's token cannot be had.
        AbstractUploadSessionJob(UploadSessionType uploadType, int driveDbId);
        AbstractUploadSessionJob(UploadSessionType uploadType, int driveDbId, const SyncPath &filePath,
                                 const std::string &sessionToken);

        // The addresses carry the session token: the log shows only its start.
        std::string loggedUrl(const std::string &url) const override;

        std::string _sessionToken;
        SyncPath _filePath;
};

} // namespace ZYN
