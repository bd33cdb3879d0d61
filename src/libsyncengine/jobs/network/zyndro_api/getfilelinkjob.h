#pragma once

#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

namespace ZYN {

// Reads the existing public share link of a remote item; the caller reads "data"."url" of jsonRes().
class GetFileLinkJob : public AbstractTokenNetworkJob {
    public:
        GetFileLinkJob(int driveDbId, const NodeId &nodeId);
        ~GetFileLinkJob() override = default;

    protected:
        std::string getSpecificUrl() override;

    private:
        NodeId _nodeId;
};

} // namespace ZYN
