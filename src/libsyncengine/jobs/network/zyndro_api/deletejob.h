#pragma once

#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

namespace ZYN {

// Deletes a remote item (to the drive's trash). The executor runs it in the sync job manager; before each
// trial canRun checks that the local item is really gone, so that a delete never reaches the drive for an
// item that is still on the disk. The reply is read by the base and nothing of it is kept.
class DeleteJob : public AbstractTokenNetworkJob {
    public:
        DeleteJob(int driveDbId, const NodeId &remoteItemId, const NodeId &localItemId, const SyncPath &absoluteLocalFilepath,
                  NodeType nodeType);
        ~DeleteJob() override = default;

        [[nodiscard]] ExitInfo canRun() override;

    protected:
        std::string getSpecificUrl() override;

    private:
        NodeId _remoteItemId;
        NodeId _localItemId;
        SyncPath _absoluteLocalFilepath;
        NodeType _nodeType = NodeType::Unknown;
};

} // namespace ZYN
