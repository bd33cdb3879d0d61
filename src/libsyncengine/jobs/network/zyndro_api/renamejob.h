#pragma once

#include "libcommonserver/vfs/vfs.h"
#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

#include <memory>

namespace ZYN {

// Renames a remote item in place to the last component of its new local path; a name already taken ends
// with (BackError, FileExists). On destruction, whatever the result, the item's state in the sync's Vfs
// (when given) is set to not syncing.
class RenameJob : public AbstractTokenNetworkJob {
    public:
        RenameJob(const std::shared_ptr<Vfs> &vfs, int driveDbId, const NodeId &remoteFileId, const SyncPath &absoluteFinalPath);
        ~RenameJob() override;

    protected:
        std::string getSpecificUrl() override;
        [[nodiscard]] ExitInfo setData() override;

    private:
        NodeId _remoteFileId;
        SyncPath _absoluteFinalPath;
        std::shared_ptr<Vfs> _vfs;
};

} // namespace ZYN
