#pragma once

#include "libparms/db/error.h"
#include "libsyncengine/syncpal/abstractpropagatorjob.h"

#include <memory>
#include <vector>

namespace ZYN {

class SyncPal;

// Resolves conflicts at the user's request. In each recorded conflict the local version was set aside under a new
// name (the record's destination path) and the item's own path now holds the remote version. Keeping the remote
// version deletes the set-aside copy; keeping the local version puts the copy back at the record's path in one
// rename that replaces the remote version, and dates it now so that the next pass uploads it. A copy that is gone
// makes the record obsolete; a copy that is no longer the recorded item is refused.
// A record is user data read back from the settings database: one that is not an edit or create conflict of this
// sync, or whose paths could lead to anything but a regular file inside the sync folder (the folder itself, a
// folder, a path that climbs out or goes through a link to elsewhere), is refused and kept.
// Owned by shared pointers (the SyncPal, the sync job manager); runs once in its caller's thread or on a pool
// thread while the sync loop is stopped; it always goes through both lists. No lock of its own.
class ConflictingFilesCorrector : public AbstractPropagatorJob {
    public:
        ConflictingFilesCorrector(std::shared_ptr<SyncPal> syncPal, const std::vector<Error> &keepLocalErrors,
                                  const std::vector<Error> &keepRemoteErrors);
        ~ConflictingFilesCorrector() override = default;

        // Read once the job has ended.
        const std::vector<int> &removedErrorsDbIds() const { return _removedErrorsDbIds; }
        uint64_t nbErrors() const { return _nbErrors; }

        [[nodiscard]] ExitInfo resolveConflicts(const std::vector<Error> &errors, ConflictResolutionStrategy strategy);

    protected:
        [[nodiscard]] ExitInfo runJob() override;

    private:
        // The checks on the record alone, before the disk is looked at.
        [[nodiscard]] bool isResolvableRecord(const Error &error) const;
        // Whether the folders above `path`, links followed, lead to the sync folder or a folder inside it.
        [[nodiscard]] bool liesInSyncFolder(const SyncPath &path) const;
        [[nodiscard]] bool isRegularFileInSyncFolder(const SyncPath &path) const;
        [[nodiscard]] bool keepLocalVersion(const Error &error);
        [[nodiscard]] bool keepRemoteVersion(const Error &error);
        // Whether the item at the copy's path is still the one the record names (when it names one).
        [[nodiscard]] bool isRecordedCopy(const Error &error, const SyncPath &copyPath) const;
        void deleteError(int64_t errorDbId);

        std::shared_ptr<SyncPal> _syncPal;
        std::vector<Error> _keepLocalErrors;
        std::vector<Error> _keepRemoteErrors;
        std::vector<int> _removedErrorsDbIds;
        uint64_t _nbErrors = 0;
};

} // namespace ZYN
